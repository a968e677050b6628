# The Nagios family's view of the fleet, from a monitoring server of its
# own (post-cue-point-monitoring, none of the tool): nagios4 asks NRPE on
# the watched devices, on the monitoring server's package's command, and an
# Icinga 2 master has each device's agent run the check (the guide's rule,
# command_endpoint), over certificates made offline with Icinga's own pki,
# as an operator would. All OK; one device's bus broken, it alone
# CRITICAL, and OK again once mended; another cut off from the network,
# never OK (its host DOWN; nagios4's check CRITICAL, Icinga 2's without a
# result, as it sends none to an agent it cannot reach), and OK again once
# back; every other watched device OK throughout, each state its own
# device's.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
certs=/var/lib/icinga2/certs
# icinga2's own messages go to standard output: shown if it fails.
said() { local out; out=$("$@" 2>&1) || { echo "$out" >&2; return 1; }; }
# The master's CA and certificate; each agent's request, signed there, and
# its certificate and the CA's brought back.
said on 0 icinga2 pki new-ca
on 0 install -d -o nagios -g nagios $certs
said on 0 icinga2 pki new-cert --cn server --key $certs/server.key --csr $certs/server.csr
said on 0 icinga2 pki sign-csr --csr $certs/server.csr --cert $certs/server.crt
on 0 cp /var/lib/icinga2/ca/ca.crt $certs/ca.crt
for i in "${watched[@]}"; do
  on "$i" install -d -o nagios -g nagios $certs
  said on "$i" icinga2 pki new-cert --cn "device-$i" --key "$certs/device-$i.key" --csr "$certs/device-$i.csr"
  on "$i" cat "$certs/device-$i.csr" | on 0 runuser -u nagios -- sh -c "cat >$certs/device-$i.csr"
  said on 0 icinga2 pki sign-csr --csr "$certs/device-$i.csr" --cert "$certs/device-$i.crt"
  on 0 cat "$certs/device-$i.crt" | on "$i" sh -c "cat >$certs/device-$i.crt"
  on 0 cat $certs/ca.crt | on "$i" sh -c "cat >$certs/ca.crt"
done
for i in 0 "${watched[@]}"; do
  on "$i" sh -c "$make_nagios"
  on "$i" sh -c 'mkdir -p /run/icinga2/cmd && chown -R nagios:nagios /run/icinga2 /var/lib/icinga2 /var/tmp/icinga2'
  on "$i" icinga2 daemon -C -c /var/tmp/icinga2/icinga2.conf >"$work/icinga2-C-$i.log" 2>&1 ||
    { tail -n 20 "$work/icinga2-C-$i.log" >&2; fail "icinga2 daemon -C refuses the configuration on ${i/#0/the server}"; }
  # Its own shutdown is not under test: it may wait on a check in flight.
  on "$i" systemd-run --quiet --collect -p TimeoutStopSec=5s --unit=check-fleet-icinga2 \
    icinga2 daemon -c /var/tmp/icinga2/icinga2.conf
done
echo "icinga2 daemon -C on the master: $(grep -o 'Instantiated [0-9]* Services\?' "$work/icinga2-C-0.log" | tr '\n' ' ')"
on 0 sh -c "$make_nagios"
on 0 chown -R nagios:nagios /var/tmp/nagios
on 0 runuser -u nagios -- /var/tmp/nagios/nagios4 -v /var/tmp/nagios/nagios.cfg >"$work/nagios-v.log" 2>&1 ||
  { cat "$work/nagios-v.log" >&2; fail "nagios4 does not take the monitoring server's configuration"; }
on 0 systemd-run --quiet --collect --uid=nagios --gid=nagios --unit=check-fleet-nagios4 \
  /var/tmp/nagios/nagios4 /var/tmp/nagios/nagios.cfg
# "host state/service state" of each watched device, as nagios4's status
# file has them, hard states from checks begun at SINCE (epoch) or later
# only, "-" for any other: 0 UP or OK, 1 DOWN, 2 CRITICAL. A host UP from
# an earlier check counts as UP once its service is OK since: that answer
# came through the device's NRPE. (nagios4 on two busy cores has left an UP
# host unchecked for minutes.)
nagios4_states() {
  on 0 sh -c 'cat /var/tmp/nagios/status.dat 2>/dev/null || true' | awk -f tests/system/lib/nagios4-status.awk |
    awk -F '\037' -v since="$1" '{ state[$2, $1] = $6 == 1 ? $5 : "-"; fresh[$2, $1] = $6 == 1 && $7 + 0 >= since + 0 }
      END {
        for (k in state) {
          split(k, p, SUBSEP)
          if (p[2] != "hoststatus") continue
          s = fresh[p[1], "servicestatus"] ? state[p[1], "servicestatus"] : "-"
          h = fresh[k] || (state[k] == "0" && s == "0") ? state[k] : "-"
          print p[1], h "/" s
        }
      }' |
    sort
}
# The same from Icinga 2's API on the master: 0 UP or OK, 1 DOWN, 2
# CRITICAL, 3 UNKNOWN; "-" for no result since SINCE.
icinga2_states() {
  local kind
  for kind in hosts services; do
    on_hub curl -ksS -u check-fleet:check-fleet "https://10.231.0.253:5665/v1/objects/$kind" 2>/dev/null || echo '{}'
    echo
  done | /usr/bin/python3 -c '
import json, sys
since = float(sys.argv[1])
hosts, services = (json.loads(line).get("results", []) for line in sys.stdin.read().splitlines()[:2])
def state(o):
    a = o["attrs"]
    return str(int(a["state"])) if a["state_type"] == 1 and a["last_check"] >= since else "-"
svc = {o["attrs"]["host_name"]: state(o) for o in services}
for h in sorted(hosts, key=lambda o: o["name"]):
    print(h["name"], state(h) + "/" + svc.get(h["name"], "-"))' "$1"
}
# expect_states SCHEDULER INCIDENT SINCE STATES...: until the scheduler
# holds each watched device in its state (N=host/service; for every other
# 0/0) from checks begun since the change at SINCE; a row of the table for
# each device.
expect_states() {
  local scheduler=$1 incident=$2 since=$3 wanted now line i begun=$SECONDS
  shift 3
  wanted=$(for i in "${watched[@]}"; do
    line="0/0"
    for state; do [ "${state%%=*}" != "$i" ] || line=${state#*=}; done
    echo "device-$i $line"
  done | sort)
  for _ in $(seq 240); do
    now=$("${scheduler}_states" "$since")
    [ "$now" != "$wanted" ] || break
    sleep 0.5
  done
  [ "$now" = "$wanted" ] || { printf '%s holds:\n%s\n' "$scheduler" "$now" >&2; fail "$incident: $scheduler does not hold $(tr '\n' ' ' <<<"$wanted")"; }
  echo "$incident: $scheduler holds $(tr '\n' ' ' <<<"$now")($((SECONDS - begun)) s)"
  while read -r line; do echo "$incident|$scheduler|${line% *}|${line#* }"; done <<<"$now" >>"$work/schedulers"
}
both() {  # both INCIDENT SINCE NAGIOS-STATES ICINGA2-STATES: each as expect_states takes them
  local incident=$1 since=$2
  read -ra nagios <<<"$3"
  read -ra icinga <<<"$4"
  expect_states nagios4 "$incident" "$since" "${nagios[@]}"
  expect_states icinga2 "$incident" "$since" "${icinga[@]}"
}
# The change's time, a second on: a check under way as it came began before.
change() { "$@"; echo $(($(date +%s) + 1)); }
cut=7 failing=3
both "the fleet well" "$(date +%s)" "" ""
t=$(change break_bus $failing)
both "device $failing's bus broken" "$t" "$failing=0/2" "$failing=0/2"
t=$(change mend_bus $failing)
both "device $failing mended" "$t" "" ""
t=$(change on_hub ip link set "dev$cut" down)
# Icinga 2 runs no check it cannot send to the agent: the host is DOWN, and
# the check has no result while the device is cut off, its last one stale.
both "device $cut cut off" "$t" "$cut=1/2" "$cut=1/-"
# Prometheus too: well when it was cut off, it pages as unreachable, once.
epoch=$(date +%s.%N)
p=$(wait_sent "device $cut cut off: its page" "on-call firing $(instance $cut) EventSystemCheckUnreachable" \
  $((period * 6)) "$t")
page_row "a well device cut off|on-call|$(instance $cut)|$(count_sent "on-call firing $(instance $cut) .*" "$t")|$p"
t=$(change on_hub ip link set "dev$cut" up)
both "device $cut back" "$t" "" ""
resolved_each "a well device cut off" "$epoch" "$(instance $cut)"
on 0 systemctl stop check-fleet-nagios4 check-fleet-icinga2
for i in "${watched[@]}"; do on "$i" systemctl stop check-fleet-icinga2; done
# What Prometheus saw meanwhile is over.
wait_for "the fleet quiet again" nothing $((period * 6)) >/dev/null
