#!/usr/bin/env bash
# The example Alertmanager configuration as it ships, times and all, in an
# Alertmanager on loopback (a network namespace of its own, so that its
# ports and the receivers' are free whatever else runs): a fleet's outage
# pages the person on call within its own group_wait (10 s), not after the
# device pages' 7 minutes; while it fires, its fleet's device alerts are
# held back, and another fleet's, or another Prometheus server's, are not.
# Usage: alertmanager_test.sh ALERTMANAGER AMTOOL PYTHON3 CONFIG RECEIVER
set -euo pipefail
if [ "${1:-}" != --inside ]; then
  # Root needs no user namespace; anyone else maps themselves to root in one.
  map=(--map-root-user)
  [ "$(id -u)" != 0 ] || map=()
  # Its mounts private, as unshare makes them; in a chroot, whose root is
  # no mount point, unshare cannot, and they must be private already.
  propagation=private
  unshare --mount true 2>/dev/null || propagation=unchanged
  exec unshare --net --mount --propagation "$propagation" "${map[@]}" bash "$0" --inside "$@"
fi
shift
alertmanager=$1 amtool=$2 python=$3 config=$4 receiver=$5
ip link set lo up
# Debian's Alertmanager reads its default templates from
# /usr/share/prometheus/alertmanager/, which only the installed package
# puts there: an unpacked one brings them under its own share/, laid over
# /usr/share in this mount namespace alone.
share=$(cd "$(dirname "$alertmanager")/../share" && pwd)
if [ ! -e /usr/share/prometheus/alertmanager/default.tmpl ] && [ -e "$share/prometheus/alertmanager/default.tmpl" ]; then
  ! grep -q ' shared:' /proc/self/mountinfo ||
    { echo "alertmanager_test: mounts here propagate to the machine's: the templates cannot be laid over /usr/share" >&2; exit 1; }
  mount -t overlay overlay -o "lowerdir=$share:/usr/share" /usr/share
fi
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() { echo "alertmanager_test: $*" >&2; failed=1; }

"$python" "$receiver" 127.0.0.1 9095 "$work/notified.jsonl" &
pids+=($!)
"$alertmanager" --config.file="$config" --storage.path="$work/data" --web.listen-address=127.0.0.1:9093 \
  --cluster.listen-address= >"$work/log" 2>&1 &
pids+=($!)
am=(--alertmanager.url=http://127.0.0.1:9093)
# Ready once it answers (bounded against one that never does).
for _ in $(seq 300); do "$amtool" "${am[@]}" alert query >/dev/null 2>&1 && break; sleep 0.1; done
"$amtool" "${am[@]}" alert query >/dev/null || { cat "$work/log" >&2; echo "alertmanager_test: no Alertmanager" >&2; exit 1; }

# Server a's fleet "node" out, its devices failing too, a device of another
# fleet of the same server, and a device of server b's fleet, also job
# "node", at the same address (each server's external label monitor).
added=$(date +%s)
for labels in "alertname=EventSystemFleetOutage severity=critical monitor=a job=node" \
  "alertname=EventSystemCheckFailed severity=critical monitor=a job=node instance=a:9100" \
  "alertname=EventSystemCheckFailing severity=warning monitor=a job=node instance=a:9100" \
  "alertname=EventSystemCheckUnreachable severity=critical monitor=a job=node instance=b:9100" \
  "alertname=EventSystemCheckFailed severity=critical monitor=a job=other instance=a:9100" \
  "alertname=EventSystemCheckFailed severity=critical monitor=b job=node instance=a:9100" \
  "alertname=EventSystemCheckUnreachable severity=critical monitor=b job=node instance=b:9100"; do
  # shellcheck disable=SC2086 # the labels are words of their own
  "$amtool" "${am[@]}" alert add $labels
done
# The fleet's page, within its group_wait and what a loaded machine adds.
for _ in $(seq 600); do
  grep -q '"path": "/on-call".*EventSystemFleetOutage' "$work/notified.jsonl" 2>/dev/null && break
  sleep 0.1
done
took=$(($(date +%s) - added))
if grep -q '"path": "/on-call".*EventSystemFleetOutage' "$work/notified.jsonl" 2>/dev/null; then
  echo "the fleet's outage paged on call $took s after it fired"
else
  fail "the fleet's outage did not page within 60 s"
fi
[ "$took" -lt 60 ] || fail "the fleet's outage paged after $took s"
# Which alerts are held back, and by what.
held=$("$amtool" "${am[@]}" alert query --active --inhibited -o json | "$python" -c '
import json, sys
for a in json.load(sys.stdin):
    l = a["labels"]
    print(l["monitor"], l["alertname"], l["job"], l.get("instance", "-"), "held" if a["status"]["inhibitedBy"] else "sent")' | sort)
want="a EventSystemCheckFailed node a:9100 held
a EventSystemCheckFailed other a:9100 sent
a EventSystemCheckFailing node a:9100 held
a EventSystemCheckUnreachable node b:9100 held
a EventSystemFleetOutage node - sent
b EventSystemCheckFailed node a:9100 sent
b EventSystemCheckUnreachable node b:9100 sent"
[ "$held" = "$want" ] || fail "held back and sent: $(tr '\n' ';' <<<"$held"), not $(tr '\n' ';' <<<"$want")"
echo "while it fires, held back: $(grep -c ' held$' <<<"$held") of its fleet's device alerts; another fleet's and another server's sent"
# Each group one server's: what goes out together never mixes them.
mixed=$("$python" -c '
import json, urllib.request
groups = json.load(urllib.request.urlopen("http://127.0.0.1:9093/api/v2/alerts/groups"))
print(sum(len({a["labels"]["monitor"] for a in g["alerts"]}) > 1 for g in groups))')
[ "$mixed" = 0 ] || fail "$mixed groups hold alerts of both servers"
exit "$failed"
