# The package's CheckCommand under icinga2, with the guide's apply rule:
# OK; WARNING past a threshold; UNKNOWN, saying what is missing, without a
# bus address; CRITICAL with the bus stopped; OK again.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
# Icinga 2: the package's CheckCommand validates with the guide's apply
# rule, and a real icinga2 holds the service OK, CRITICAL with the bus
# stopped, and OK again.
inside sh -c "$make_nagios"
inside chown -R nagios:nagios /var/tmp/icinga2
inside icinga2 daemon -C -c /var/tmp/icinga2/icinga2.conf >"$scratch/icinga2-C.log" 2>&1 ||
  { tail -n 20 "$scratch/icinga2-C.log" >&2; fail "icinga2 daemon -C refuses the CheckCommand"; }
echo "icinga2 daemon -C: $(grep -o 'Instantiated 1 Service\|Finished validating the configuration file(s)' "$scratch/icinga2-C.log" | tr '\n' ';')"
inside sh -c 'mkdir -p /run/icinga2/cmd && chown -R nagios:nagios /run/icinga2'
# Its own shutdown is not under test: it may wait on a check in flight.
inside systemd-run --quiet --collect -p TimeoutStopSec=5s --unit=check-health-icinga2 icinga2 daemon -c /var/tmp/icinga2/icinga2.conf
icinga_state() {  # icinga_state STATE [SERVICE]: waits until icinga2 logs the service hard in it
  local line service=${2:-cue_point}
  for _ in $(seq 300); do
    line=$(inside sh -c 'cat /var/tmp/icinga2/compat/icinga.log 2>/dev/null' | grep "SERVICE ALERT: device-1;$service;" | tail -n 1 || true)
    if [[ $line == *";$service;$1;HARD;"* ]]; then
      echo "icinga2 holds $service in hard state $1: ${line#*HARD;1;}"
      return 0
    fi
    sleep 0.2
  done
  inside journalctl -u check-health-icinga2 --no-pager -n 20 >&2 || true
  fail "icinga2 did not hold the check in state $1 within 60 s (last: ${line:-none})"
}
icinga_state OK
icinga_state WARNING cue_point_thresholds
# Without a bus address, as Icinga runs plugins: UNKNOWN, and why.
icinga_state UNKNOWN cue_point_no_bus
inside sh -c 'grep "SERVICE ALERT: device-1;cue_point_no_bus;UNKNOWN;HARD;1;CUE_POINT UNKNOWN - no bus address for the stand-in" /var/tmp/icinga2/compat/icinga.log' >/dev/null ||
  fail "icinga2: without a bus address the plugin did not say what is missing"
inside systemctl stop dbus.socket dbus.service
icinga_state CRITICAL
inside systemctl start dbus.socket dbus.service
icinga_state OK
inside systemctl stop check-health-icinga2
