# Every device's bus breaks: one page, for the fleet. Each device's own
# page fires too, as they fail twice, and Alertmanager holds it back, and
# their warnings after the fleet's page; mended, the fleet's page resolves,
# and no device pages as the last of them pass.
# Prometheus b of the pair is stopped as the fleet's page fires and started
# again an interval on (within three: the lookback, which is not scaled,
# would keep its devices' last runs from before and call them not run): a
# alone, then both, send what they fire, and the page goes out once.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
groups_forgotten
fault=$SECONDS
epoch=$(date +%s.%N)
mapfile -t all < <(seq "$devices")
break_bus "${all[@]}"
fleet_fires() { grep -qx "EventSystemFleetOutage (fleet)" <<<"$1"; }
t=$(wait_for "the fleet alert" fleet_fires $((period * 12)) "$fault")
alert_row "(fleet) EventSystemFleetOutage $t"
t=$(wait_sent "the fleet outage: its page" "on-call firing \\(fleet\\) EventSystemFleetOutage" $((period * 3)) "$epoch")
page_row "the fleet failing|on-call|(fleet)|1|$t"
stop prometheus-b
echo "Prometheus b stopped as the fleet's page went out"
sleep "$period"
start_prometheus b
b_fires() {
  on_hub "$PWD/build/prometheus/usr/bin/promtool" query instant http://127.0.0.1:9091 \
    'count(ALERTS{alertstate="firing", alertname="EventSystemFleetOutage"})' 2>/dev/null | grep -q '^{} => 1 '
}
until b_fires; do
  [ $((SECONDS - fault)) -lt $((period * 18)) ] || fail "Prometheus b, started again, does not fire the fleet's page"
  sleep 1
done
echo "Prometheus b started again after $period s: it fires the fleet's page too"
# Past the wait (1.4 scaled intervals) of the last device's page, which
# fires up to an interval and a few scrapes after the fleet's: any page of
# a device's is out by then.
sleep $((period * 3))
echo "the bus broken on all $devices, $((period * 3)) s after the fleet's page:"
firing | sed 's/^/  /'
n=$(count_sent "on-call firing .*" "$epoch")
[ "$n" = 1 ] || { sent_since "$epoch" >&2; fail "the fleet outage paged $n times, not once"; }
# Its devices' warnings, sent before the fleet's page, are held back after it.
late=$(sent_since "$epoch" | awk -v page="$t" -v period="$period" '$2 == "queue" && $3 == "firing" && $5 ~ /EventSystemCheckFail/ && $1 > page + period + 1' | wc -l)
[ "$late" = 0 ] || { sent_since "$epoch" >&2; fail "warnings went on beside the fleet's page"; }
# And Alertmanager itself holds every device's page and warning back while
# the fleet's page stands (the warnings were sent before it, so no later
# notification would show it within this check's time).
for member in 1 2 3; do
  for alert in EventSystemCheckFailed EventSystemCheckFailing; do
    held=$(on_hub curl -fsS "http://127.0.0.1:$(member_port "$member")/api/v2/alerts" | /usr/bin/python3 -c '
import json, sys
alerts = [a for a in json.load(sys.stdin) if a["labels"]["alertname"] == sys.argv[1]]
free = [a["labels"]["instance"] for a in alerts if not a["status"]["inhibitedBy"]]
print(len(alerts), " ".join(free))' "$alert")
    [ "${held#* }" = "" ] && [ "${held%% *}" -gt 0 ] ||
      fail "Alertmanager member $member does not hold back the devices' $alert during the fleet's page: $held (count, then those not held)"
  done
  echo "Alertmanager member $member holds back all ${held%% *} of the devices' failed and failing alerts behind the fleet's page"
done
page_row "the fleet failing|queue, before the page|devices|$(count_sent "queue firing .*" "$epoch")|$(sent_since "$epoch" | awk '$2 == "queue" && $3 == "firing" && !first { first = $1 } END { print first }')"
echo "the fleet's outage: one page, for the fleet; no device's warning after it"
epoch=$(date +%s.%N)
mend_bus "${all[@]}"
t=$(wait_for "the fleet's alerts clearing" nothing $((period * 9)))
echo "mended: every alert clears in $t s"
resolved_each "the fleet failing" "$epoch" "\\(fleet\\)"
# Its devices passed one by one behind the fleet's page: none paged for it,
# by a group interval after it resolved.
sleep $((period + 2))
n=$(count_sent "on-call firing .*" "$epoch")
[ "$n" = 0 ] || { sent_since "$epoch" >&2; fail "mended, $n pages went out for the fleet's devices"; }
