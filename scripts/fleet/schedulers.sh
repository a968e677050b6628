# The Nagios family's view of the fleet: nagios4 on the monitoring server
# (post-cue-point-monitoring and check_nrpe, none of the tool) asks NRPE on
# the watched devices, on the monitoring server's package's command. All
# OK; one device's bus broken, it alone CRITICAL, and OK again once mended;
# another cut off from the network, never OK (the host DOWN, its check
# CRITICAL), and OK again once back; every other watched device OK
# throughout, each state its own device's.
# shellcheck shell=bash
on 0 sh -c 'id nagios >/dev/null 2>&1 || useradd --system --user-group --no-create-home --shell /usr/sbin/nologin nagios'
on 0 chown -R nagios:nagios /var/tmp/nagios
on 0 runuser -u nagios -- /var/tmp/nagios/nagios4 -v /var/tmp/nagios/nagios.cfg >"$work/nagios-v.log" 2>&1 ||
  { cat "$work/nagios-v.log" >&2; fail "nagios4 does not take the monitoring server's configuration"; }
on 0 systemd-run --quiet --collect --uid=nagios --gid=nagios --unit=check-fleet-nagios4 \
  /var/tmp/nagios/nagios4 /var/tmp/nagios/nagios.cfg
# "host state/service state" of each watched device, as nagios4's status
# file has them, hard states from checks begun at SINCE (epoch) or later
# only, "-" for any other: 0 UP or OK, 1 DOWN, 2 CRITICAL.
nagios_states() {
  on 0 sh -c 'cat /var/tmp/nagios/status.dat 2>/dev/null' | awk -v since="$1" '
    /^(hoststatus|servicestatus) \{$/ { kind = $1; host = ""; state = ""; hard = 0; last = 0 }
    /^\thost_name=/ { host = substr($0, 12) }
    /^\tcurrent_state=/ { state = substr($0, 16) }
    /^\tstate_type=1$/ { hard = 1 }
    /^\tlast_check=/ { last = substr($0, 13) + 0 }
    /^\t}$/ && kind != "" { seen[host, kind] = (hard && last >= since) ? state : "-"; kind = "" }
    END { for (k in seen) { split(k, p, SUBSEP); if (p[2] == "hoststatus") print p[1], seen[k] "/" seen[p[1], "servicestatus"] } }' |
    sort
}
# expect_states INCIDENT SINCE STATES...: until nagios4 holds each watched
# device in its state ("host/service", for every other 0/0) from checks
# begun since the change at SINCE; a row of the table for each device.
expect_states() {
  local incident=$1 since=$2 wanted now line i
  shift 2
  wanted=$(for i in "${watched[@]}"; do
    line="0/0"
    for state; do [ "${state%%=*}" != "$i" ] || line=${state#*=}; done
    echo "device-$i $line"
  done | sort)
  for _ in $(seq 240); do
    now=$(nagios_states "$since")
    [ "$now" != "$wanted" ] || break
    sleep 0.5
  done
  [ "$now" = "$wanted" ] || { printf 'nagios4 holds:\n%s\n' "$now" >&2; fail "$incident: nagios4 does not hold $(tr '\n' ' ' <<<"$wanted")"; }
  echo "$incident: nagios4 holds $(tr '\n' ' ' <<<"$now")"
  while read -r line; do echo "$incident|nagios4|${line% *}|${line#* }"; done <<<"$now" >>"$work/schedulers"
}
# The change's time, a second on: a check under way as it came began before.
change() { "$@"; echo $(($(date +%s) + 1)); }
cut=7 failing=3
expect_states "the fleet well" "$(date +%s)"
t=$(change break_bus $failing)
expect_states "device $failing's bus broken" "$t" "$failing=0/2"
t=$(change mend_bus $failing)
expect_states "device $failing mended" "$t"
t=$(change on_hub ip link set "dev$cut" down)
expect_states "device $cut cut off" "$t" "$cut=1/2"
t=$(change on_hub ip link set "dev$cut" up)
expect_states "device $cut back" "$t"
on 0 systemctl stop check-fleet-nagios4
# What Prometheus saw meanwhile is over.
wait_for "the fleet quiet again" nothing $((period * 6)) >/dev/null
