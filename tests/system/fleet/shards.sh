# The fleet split across two shard servers, half its devices each, that
# only scrape: a global server federates from both what the rules read
# and evaluates them, and a central one evaluates them over what both write
# to it. Two devices on each shard fail: each of the two servers counts
# four of the fleet's eight and pages once, for the fleet, its devices'
# pages held back; mended, each page resolves once. (The pair sees the
# same four, and pages once too, under no monitor.)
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
half=$((devices / 2))
failing=(1 2 $((half + 1)) $((half + 2)))
fault=$SECONDS
epoch=$(date +%s.%N)
break_bus "${failing[@]}"
for name in "${servers[@]}"; do
  t=$(wait_sent "$name: the fleet's page" "on-call firing \\(fleet\\)@$name EventSystemFleetOutage" $((period * 6)) "$epoch")
  page_row "half of each shard failing, $name|on-call|(fleet)@$name|1|$t"
  alert_row "(fleet)@$name EventSystemFleetOutage $((SECONDS - fault))"
  described=$(on_hub curl -fsS -G "http://127.0.0.1:$(member_port 1)/api/v2/alerts" \
    --data-urlencode 'filter=alertname="EventSystemFleetOutage"' --data-urlencode "filter=monitor=\"$name\"" |
    /usr/bin/python3 -c 'import json, sys; print(*(" ".join(a["annotations"]["description"].split()[:5]) for a in json.load(sys.stdin)))')
  [ "$described" = "4 of the $devices devices" ] ||
    fail "$name counts the fleet's failing devices as: $described (not 4 of the $devices devices)"
  echo "$name pages for the fleet: $described of job node failed"
done
# Past the last device's page's wait: none is out.
sleep $((period * 3))
# Three evaluators of one fleet under job node, one Alertmanager: each
# server's device alerts are held back by its own fleet's page, never by
# another's (their monitor tells them apart).
mixed=$(on_hub curl -fsS "http://127.0.0.1:$(member_port 1)/api/v2/alerts" | /usr/bin/python3 -c '
import json, sys
alerts = json.load(sys.stdin)
monitor = {a["fingerprint"]: a["labels"].get("monitor", "") for a in alerts}
for a in alerts:
    l = a["labels"]
    if l["alertname"] not in ("EventSystemCheckFailed", "EventSystemCheckFailing"):
        continue
    by = a["status"]["inhibitedBy"]
    if not by or any(monitor.get(f) != l.get("monitor", "") for f in by):
        print(l.get("monitor", "(the pair)"), l["alertname"], l["instance"], "held by", by or "nothing")')
[ -z "$mixed" ] || fail "a device alert not held back by its own server's fleet page: $mixed"
echo "each server's device alerts are held back by its own fleet page alone"
# group PATTERN of a server's (@NAME), or of the pair's (no monitor).
of() { if [ -n "$1" ]; then echo "[^ ]*@$1"; else echo "[^ @]*"; fi; }
for name in "${servers[@]}" ""; do
  n=$(count_sent "on-call firing $(of "$name") .*" "$epoch")
  [ "$n" = 1 ] || { sent_since "$epoch" >&2; fail "half of each shard failing: ${name:-the pair} paged $n times, not once"; }
done
page_row "half of each shard failing, the pair|on-call|(fleet)|1|$(sent_since "$epoch" | awk '$2 == "on-call" && $3 == "firing" && $4 == "(fleet)" { print $1; exit }')"
epoch=$(date +%s.%N)
mend_bus "${failing[@]}"
for name in "${servers[@]}"; do
  resolved_each "half of each shard failing, $name" "$epoch" "\\(fleet\\)@$name"
done
sleep $((period + 2))
for name in "${servers[@]}" ""; do
  n=$(count_sent "on-call firing $(of "$name") .*" "$epoch")
  [ "$n" = 0 ] || { sent_since "$epoch" >&2; fail "mended: ${name:-the pair} paged $n times"; }
done
quiet() { promql_on "$1" 'count(ALERTS)' 2>/dev/null | grep -q '^{} => ' && return 1; return 0; }
for name in "${servers[@]}"; do
  for _ in $(seq $((period * 6))); do quiet "$name" && break; sleep 1; done
  quiet "$name" || fail "$name: alerts still fire, mended"
done
for name in shard-1 shard-2 "${servers[@]}"; do stop "prometheus-$name"; done
wait_for "the pair's alerts clearing" nothing $((period * 6)) >/dev/null
echo "mended: each server's page resolved once; the shards and both servers stopped"
