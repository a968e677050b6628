# Every device's bus breaks: one page, for the fleet. Each device's own
# page fires too, as they fail twice, and Alertmanager holds it back, and
# their warnings after the fleet's page; mended, the fleet's page resolves,
# and no device pages as the last of them pass.
# Prometheus b of the pair is stopped as the fleet's page fires and started
# again an interval on (within three: the lookback, which is not scaled,
# would keep its devices' last runs from before and call them not run): a
# alone, then both, send what they fire, and the page goes out once.
# Beside the pair, the fleet is split across two shard servers, half its
# devices each, that only scrape: a global server federates from both what
# the rules read and evaluates them, and a central one evaluates them over
# what both write to it. Each counts the failing devices of both shards
# and pages once for the fleet under a monitor of its own, and each
# server's device alerts are held back by its own fleet's page alone.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
groups_forgotten
servers=(global central)
for name in shard-1 shard-2 "${servers[@]}"; do start_prometheus "$name"; done
seen_healthy() { promql_on "$1" "count(post_cue_point_up{job=\"node\"} == 1)" 2>/dev/null | grep -q "^{} => $devices "; }
for name in "${servers[@]}"; do
  for _ in $(seq $((period * 10))); do seen_healthy "$name" && break; sleep 0.2; done
  seen_healthy "$name" || { tail -n 5 "$work/prometheus-$name/log" >&2; fail "Prometheus $name does not see the $devices devices through the shards"; }
done
echo "the shards serve the global server, by federation, and the central one, by remote write: each sees all $devices devices well"
# A group of the pair's (no monitor), or of a server's (@NAME).
of() { if [ -n "${1:-}" ]; then echo "[^ ]*@$1"; else echo "[^ @]*"; fi; }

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
  promql_on b 'count(ALERTS{alertstate="firing", alertname="EventSystemFleetOutage"})' 2>/dev/null | grep -q '^{} => 1 '
}
until b_fires; do
  [ $((SECONDS - fault)) -lt $((period * 18)) ] || fail "Prometheus b, started again, does not fire the fleet's page"
  sleep 1
done
echo "Prometheus b started again after $period s: it fires the fleet's page too"
for name in "${servers[@]}"; do
  s=$(wait_sent "$name: the fleet's page" "on-call firing \\(fleet\\)@$name EventSystemFleetOutage" $((period * 6)) "$epoch")
  page_row "the fleet failing, over two shards|on-call|(fleet)@$name|1|$s"
  # Its count takes in both shards' devices.
  counted() { promql_on "$name" 'job:post_cue_point_failed:count{job="node"}' 2>/dev/null | grep -q "} => $devices "; }
  for _ in $(seq $((period * 3))); do counted && break; sleep 1; done
  counted || fail "$name does not count the $devices failing devices of both shards: $(promql_on "$name" 'job:post_cue_point_failed:count' 2>&1)"
  echo "$name pages for the fleet: it counts all $devices devices failing, $((devices / 2)) from each shard"
done
# Past the wait (1.4 scaled intervals) of the last device's page, which
# fires up to an interval and a few scrapes after the fleet's: any page of
# a device's is out by then.
sleep $((period * 3))
echo "the bus broken on all $devices, $((period * 3)) s after the fleet's page:"
firing | sed 's/^/  /'
for name in "" "${servers[@]}"; do
  n=$(count_sent "on-call firing $(of "$name") .*" "$epoch")
  [ "$n" = 1 ] || { sent_since "$epoch" >&2; fail "the fleet outage: ${name:-the pair} paged $n times, not once"; }
done
# Its devices' warnings, sent before the fleet's page, are held back after it.
late=$(sent_since "$epoch" | awk -v page="$t" -v period="$period" '$2 == "queue" && $3 == "firing" && $4 !~ /@/ && $5 ~ /EventSystemCheckFail/ && $1 > page + period + 1' | wc -l)
[ "$late" = 0 ] || { sent_since "$epoch" >&2; fail "warnings went on beside the fleet's page"; }
# And Alertmanager itself holds every device's page and warning back while
# the fleet's page stands (the warnings were sent before it, so no later
# notification would show it within this check's time), each server's by
# its own fleet's page: held by another's, or by nothing, is listed.
for member in 1 2 3; do
  free=$(on_hub curl -fsS "http://127.0.0.1:$(member_port "$member")/api/v2/alerts" | /usr/bin/python3 -c '
import json, sys
alerts = json.load(sys.stdin)
monitor = {a["fingerprint"]: a["labels"].get("monitor", "") for a in alerts}
held = 0
for a in alerts:
    l = a["labels"]
    if l["alertname"] not in ("EventSystemCheckFailed", "EventSystemCheckFailing"):
        continue
    by = a["status"]["inhibitedBy"]
    if not by or any(monitor.get(f) != l.get("monitor", "") for f in by):
        print(l.get("monitor", "(the pair)"), l["alertname"], l["instance"], "held by", by or "nothing")
    else:
        held += 1
print(held)' | tr '\n' ' ')
  [ "${free% }" -gt 0 ] 2>/dev/null ||
    fail "Alertmanager member $member does not hold back every device alert behind its own server's fleet page: $free"
  echo "Alertmanager member $member holds back all ${free% } of the three servers' device alerts, each behind its own server's fleet page"
done
page_row "the fleet failing|queue, before the page|devices|$(count_sent "queue firing $(of "") .*" "$epoch")|$(sent_since "$epoch" | awk '$2 == "queue" && $3 == "firing" && $4 !~ /@/ && !first { first = $1 } END { print first }')"
echo "the fleet's outage: one page, for the fleet, from the pair and from each of the two servers above the shards; no device's warning after it"
epoch=$(date +%s.%N)
mend_bus "${all[@]}"
t=$(wait_for "the fleet's alerts clearing" nothing $((period * 9)))
echo "mended: every alert clears in $t s"
resolved_each "the fleet failing" "$epoch" "\\(fleet\\)"
for name in "${servers[@]}"; do
  resolved_each "the fleet failing, over two shards" "$epoch" "\\(fleet\\)@$name"
done
# Its devices passed one by one behind the fleet's page: none paged for it,
# by a group interval after it resolved.
sleep $((period + 2))
n=$(count_sent "on-call firing .*" "$epoch")
[ "$n" = 0 ] || { sent_since "$epoch" >&2; fail "mended, $n pages went out for the fleet's devices"; }
quiet() { ! promql_on "$1" 'count(ALERTS)' 2>/dev/null | grep -q '^{} => '; }
for name in "${servers[@]}"; do
  for _ in $(seq $((period * 6))); do quiet "$name" && break; sleep 1; done
  quiet "$name" || fail "$name: alerts still fire, mended"
done
for name in shard-1 shard-2 "${servers[@]}"; do stop "prometheus-$name"; done
echo "the shards and the two servers above them stopped"
