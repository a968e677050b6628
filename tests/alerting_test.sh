#!/usr/bin/env bash
# The example Alertmanager configuration: amtool takes it, and each of the
# check's alerts (and anything else) goes to the receiver meant for it. And
# the check's interval, stated once in the timer: the alerting rules'
# durations must agree with it, so that a change to one without the other
# fails here rather than in a fleet's pages. And every alert's runbook_url
# leads to a section of the guide that is there. And the snippet to merge
# into a configuration that exists, merged into Debian's as the guide says:
# the check's alerts go where the example sends them, everything else where
# Debian's file sends it, and its rules are the example's.
# Usage: alerting_test.sh AMTOOL ALERTMANAGER_YML RULES_YML TIMER GUIDE SNIPPET DEBIANS_YML
set -euo pipefail
amtool=$1 config=$2 rules=$3 timer=$4 guide=$5 snippet=$6 debians=$7
failed=0
fail() { echo "alerting_test: $*" >&2; failed=1; }

"$amtool" check-config "$config" >/dev/null || fail "amtool check-config refuses $config"

routes_to() {  # routes_to CONFIG <CASES: "receiver labels..." a line, to the receiver amtool resolves
  local receiver labels got
  while read -r receiver labels; do
    [ -n "$receiver" ] || continue
    # shellcheck disable=SC2086  # the labels are words of their own
    got=$("$amtool" config routes test --config.file="$1" $labels 2>/dev/null) ||
      true
    [ "$got" = "$receiver" ] || fail "$1: $labels went to '$got', not $receiver"
  done
}
checks_alerts='on-call alertname=EventSystemCheckFailed severity=critical job=node instance=10.0.0.1:9100
queue alertname=EventSystemCheckFailing severity=warning job=node instance=10.0.0.1:9100
on-call alertname=EventSystemFleetOutage severity=critical job=node
on-call alertname=EventSystemCheckUnreachable severity=critical job=node instance=10.0.0.1:9100
queue alertname=EventSystemCheckNotRun severity=warning job=node instance=10.0.0.1:9100
queue alertname=EventSystemCheckMissing severity=warning job=node instance=10.0.0.1:9100'
routes_to "$config" <<<"$checks_alerts
queue alertname=SomethingElse"

# The snippet merged into Debian's example configuration as the guide says.
merged=$(mktemp)
trap 'rm -f "$merged"' EXIT
if python3 - "$snippet" "$debians" "$config" "$merged" <<'PY'; then
import sys, yaml
snippet, debians, example = (yaml.safe_load(open(f, encoding="utf-8")) for f in sys.argv[1:4])
ours = snippet["route"]["routes"]
assert len(ours) == 1 and set(snippet) == {"route", "inhibit_rules"}, "one route and the inhibit rules"
# The snippet's rules are the example's: its routes, grouping, waits and inhibitions.
top = {k: v for k, v in example["route"].items() if k != "routes"}
assert {k: v for k, v in ours[0].items() if k not in ("routes", "matchers")} == top, "the example's grouping and waits"
assert ours[0]["routes"] == example["route"]["routes"], "the example's routes"
assert snippet["inhibit_rules"] == example["inhibit_rules"], "the example's inhibit rules"
debians["route"]["routes"] = ours + debians["route"].get("routes", [])
debians["inhibit_rules"] = debians.get("inhibit_rules", []) + snippet["inhibit_rules"]
debians["receivers"] += [r for r in example["receivers"] if r["name"] in ("queue", "on-call")]
yaml.safe_dump(debians, open(sys.argv[4], "w", encoding="utf-8"))
PY
  "$amtool" check-config "$merged" >/dev/null || fail "amtool check-config refuses the snippet merged into $debians"
  routes_to "$merged" <<<"$checks_alerts
team-X-mails alertname=SomethingElse
team-Y-pager alertname=SomethingElse service=files severity=critical
team-Y-pager alertname=EventSystemSomethingElse service=files severity=critical"
else
  fail "the snippet does not merge into $debians as the guide says"
fi

# The interval, in seconds, from the timer's OnUnitActiveSec= (5min, 300s).
interval=$(sed -n 's/^OnUnitActiveSec=\([0-9]*\)\(min\|s\)$/\1 \2/p' "$timer" |
  awk '{ print $2 == "min" ? $1 * 60 : $1 }')
[ -n "$interval" ] || fail "no OnUnitActiveSec= in minutes or seconds in $timer"
interval=${interval:-0}
# How late a run may come: AccuracySec= (systemd's default, a minute, if
# unset), as the interval is read.
accuracy=$(sed -n 's/^AccuracySec=\([0-9]*\)\(min\|s\)$/\1 \2/p' "$timer" |
  awk '{ print $2 == "min" ? $1 * 60 : $1 }')
accuracy=${accuracy:-60}
# What a run's result waits for before a rule sees it: Debian's scrape and
# evaluation intervals (15 s each).
seen=30
# Each alert's for: in seconds, and the N of its "> N * interval" if any.
durations=$(awk '
  /- alert:/ { name = $3 }
  /^ *(for|keep_firing_for):/ && name != "" {
    kind = $1; sub(/:$/, "", kind)
    v = $2; s = v + 0
    if (v ~ /m$/) s *= 60; else if (v ~ /h$/) s *= 3600
    print name, kind, s
  }
  /^ *expr:/ && name != "" && match($0, /> *[0-9]+ *\* *[0-9]+/) {
    split(substr($0, RSTART + 1, RLENGTH - 1), f, "*"); print name, "times", f[1] + 0, f[2] + 0
  }' "$rules")
check() {  # check ALERT KIND CONDITION MESSAGE: CONDITION in awk, over $3 (and $4)
  echo "$durations" | awk -v a="$1" -v k="$2" -v i="$interval" \
    '$1 == a && $2 == k { found = 1; if (!('"$3"')) exit 1 } END { if (!found) exit 2 }' ||
    fail "$1: $4 (interval ${interval}s; read: $(echo "$durations" | grep "^$1 $2" || echo nothing))"
}
# Failing twice in a row: still failing after the next run, however late
# it came and was seen, not after two.
check EventSystemCheckFailed for '$3 > i + '"$accuracy + $seen"' && $3 < 2 * i' \
  "for: must outlast a run ${accuracy}s late and seen ${seen}s on, and lie within two intervals"
# The fleet counts devices that have waited already: no for: of its own.
! echo "$durations" | grep -q '^EventSystemFleetOutage for' || fail "EventSystemFleetOutage: no for: of its own"
# Mended, the fleet's page stands until its last device's next run is seen.
check EventSystemFleetOutage keep_firing_for '$3 > i + '"$accuracy + $seen"' && $3 < 2 * i' \
  "keep_firing_for: must outlast a run ${accuracy}s late and seen ${seen}s on, and lie within two intervals"
# A device's page waits in Alertmanager for its fleet's verdict: the last
# of its fleet's pages fires up to an interval later (a run late by the
# accuracy, seen a scrape and an evaluation on), and a minute to spare.
page_wait=$(awk '/matchers:/ { critical = /severity="critical"/ } critical && /group_wait:/ {
  v = $2; s = v + 0; if (v ~ /m$/) s *= 60; print s; exit }' "$config")
least=$((interval + accuracy + seen + 60))
[ "${page_wait:-0}" -ge "$least" ] && [ "${page_wait:-0}" -lt $((2 * interval)) ] ||
  fail "a device's page waits ${page_wait:-nothing} s in $config, not from ${least} s to two intervals"
# Not run for three intervals, counted in the interval itself.
check EventSystemCheckNotRun times '$3 == 3 && $4 == i' "must wait three intervals of the timer's"
# Gone for longer than a run's own absence could explain.
check EventSystemCheckMissing for '$3 >= 2 * i' "for: must last at least two intervals"

# Headings as a renderer anchors them: lower case, spaces to dashes, the
# rest of the punctuation gone.
anchors=$(sed -n 's/^#\{1,6\} \(.*\)/\1/p' "$guide" |
  tr '[:upper:] ' '[:lower:]-' | tr -cd 'a-z0-9_\n-')
alerts=$(sed -n 's/^ *- alert: //p' "$rules")
for alert in $alerts; do
  url=$(awk -v a="$alert" '$0 ~ "- alert: " a "$" { on = 1; next } /- alert:/ { on = 0 }
    on && /runbook_url:/ { print $2 }' "$rules")
  [ -n "$url" ] || { fail "$alert has no runbook_url"; continue; }
  grep -qx "${url##*#}" <<<"$anchors" || fail "$alert's runbook_url $url names no section of $guide"
done

exit "$failed"
