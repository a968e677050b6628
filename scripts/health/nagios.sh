# The monitoring plugin under nagios4, on the package's own command
# definitions, as Debian's nagios4 runs it: OK; WARNING past a threshold;
# CRITICAL with the bus stopped; OK again; its performance data the same in
# every locale. And on the monitoring server's, through NRPE (the same
# states, as the device's NRPE answers them).
# shellcheck shell=bash
# NRPE on the device, and check_nrpe where nagios-nrpe-plugin puts it.
inside install -m 0755 /var/tmp/nrpe/check_nrpe /usr/lib/nagios/plugins/check_nrpe
inside systemd-run --quiet --collect --unit=check-health-nagios-nrpe /var/tmp/nrpe/nrpe -c /var/tmp/nrpe/nrpe.cfg -f
# The plugin, run by nagios4 every two seconds as a user of its own, as
# Debian's nagios4 runs it, on the system bus.
inside sh -c 'id nagios >/dev/null 2>&1 || useradd --system --user-group --no-create-home --shell /usr/sbin/nologin nagios'
inside chown -R nagios:nagios /var/tmp/nagios
inside runuser -u nagios -- /var/tmp/nagios/nagios4 -v /var/tmp/nagios/nagios.cfg >"$scratch/nagios-v.log" 2>&1 ||
  { cat "$scratch/nagios-v.log" >&2; fail "nagios4 does not take its configuration"; }
echo "nagios4 -v, with the package's command definitions: $(grep -E '^Total (Warnings|Errors)' "$scratch/nagios-v.log" | tr '\n' ' ')"
# No bus in its environment, as a scheduler has none: the command
# definitions give it.
inside runuser -u nagios -- env -u DBUS_SESSION_BUS_ADDRESS LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 \
  /var/tmp/nagios/nagios4 /var/tmp/nagios/nagios.cfg >"$scratch/nagios.log" 2>&1 &
nagios_state() {  # nagios_state STATE [SERVICE [THRESHOLDS]]: waits until the scheduler holds the service in it
  local status service=${2:-cue_point} thresholds=${3:-;2}
  for _ in $(seq 300); do
    status=$(inside sh -c 'cat /var/tmp/nagios/status.dat 2>/dev/null' |
      awk -v s="	service_description=$service" '/^[a-z]+ {$/ { block = ""; on = /^servicestatus/ } on { block = block $0 "\n" }
        on && /^	}$/ && index(block, s "\n") { printf "%s", block }' || true)
    if grep -qx "	has_been_checked=1" <<<"$status" && grep -qx "	current_state=$1" <<<"$status" &&
      grep -qx "	state_type=1" <<<"$status"; then
      echo "nagios4 holds $service in hard state $1: $(sed -n 's/^	plugin_output=//p' <<<"$status")" \
        "| $(sed -n 's/^	performance_data=//p' <<<"$status")"
      grep -Eqx "	performance_data=time=[0-9]+\.[0-9]{3}s;${thresholds//./\\.};0;" <<<"$status" ||
        fail "nagios4 read performance data that is not the same in every locale"
      return 0
    fi
    sleep 0.2
  done
  echo "$status" >&2
  cat "$scratch/nagios.log" >&2
  fail "nagios4 did not hold the check in state $1 within 60 s"
}
nagios_state 0
nagios_state 1 cue_point_thresholds "0.1;1.9"
nagios_state 0 cue_point_nrpe
inside systemctl stop dbus.socket dbus.service
nagios_state 2
nagios_state 2 cue_point_nrpe
inside systemctl start dbus.socket dbus.service
nagios_state 0
nagios_state 0 cue_point_nrpe
inside pkill -x nagios4 || true
inside systemctl stop check-health-nagios-nrpe
