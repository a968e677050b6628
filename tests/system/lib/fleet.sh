# Sourced by scripts/check-fleet and its scenarios (tests/system/fleet/), once
# the fleet is up: the devices' addresses, a command on a device, what
# Prometheus fires and what Alertmanager sent, each waited for. Needs
# fail(), $hub, $pids, $devices, $period, $work and $notified.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet
on_hub() { nsenter -t "$hub" -n "$@"; }
# shellcheck disable=SC2034 # inside() reads it (tests/system/lib/boot-systemd.sh)
on() { local i=$1; shift; systemd_pid=${pids[$i]}; inside "$@"; }
instance() { echo "10.231.0.$1:9100"; }
promql() { on_hub "$PWD/build/prometheus/usr/bin/promtool" query instant http://127.0.0.1:9090 "$1"; }
# The pair's servers, a on 9090 (which promql asks) and b on 9091, and the
# cluster's members 1 to 3 on 9093, 9193 and 9293 (gossip on the port
# after each), each started and stopped by name, its pid in its directory.
# A member waits the peer timeout (15 s, scaled) for each member before it
# in the cluster to notify, before it does so itself.
# nsenter itself, not on_hub: a function in the background is a subshell of
# its own, and killing that would leave the server running.
# The shards' servers (shard-1, shard-2: they only scrape), the global one
# that federates from them and the central one they write to, on ports of
# their own.
prometheus_port() {
  case $1 in a) echo 9090 ;; b) echo 9091 ;; shard-1) echo 9081 ;; shard-2) echo 9082 ;;
    global) echo 9089 ;; central) echo 9088 ;; esac
}
# Each server sends an alert once as it fires and once as it resolves, not
# again every minute: a resolved alert sent again (for 15 minutes, which
# no flag scales) creates its group anew in Alertmanager until the
# group's maintenance (30 s, unscaled), and a device's page that joins such
# a group goes out at the group's scaled interval, not after its wait, and
# beats its fleet's page.
start_prometheus() {
  local name=$1 more=(--rules.alert.resend-delay=1h)
  [ "$name" != central ] || more+=(--web.enable-remote-write-receiver)
  nsenter -t "$hub" -n "$PWD/build/prometheus/usr/bin/prometheus" \
    --config.file="$work/prometheus-$name/prometheus.yml" "${more[@]}" \
    --storage.tsdb.path="$work/prometheus-$name/data" --web.listen-address="127.0.0.1:$(prometheus_port "$name")" \
    >>"$work/prometheus-$name/log" 2>&1 &
  echo $! >"$work/prometheus-$name/pid"
}
# promql_on NAME QUERY: promql, of another server than a.
promql_on() { on_hub "$PWD/build/prometheus/usr/bin/promtool" query instant "http://127.0.0.1:$(prometheus_port "$1")" "$2"; }
start_alertmanager() {
  local member=$1 other peers=()
  for other in 1 2 3; do [ "$other" = "$member" ] || peers+=(--cluster.peer="127.0.0.1:$(gossip_port "$other")"); done
  nsenter -t "$hub" -n /usr/bin/prometheus-alertmanager --config.file="$work/alertmanager/alertmanager.yml" \
    --storage.path="$work/alertmanager-$member/data" --web.listen-address="127.0.0.1:$(member_port "$member")" \
    --cluster.listen-address="127.0.0.1:$(gossip_port "$member")" "${peers[@]}" --cluster.peer-timeout=$((period * 50))ms \
    >>"$work/alertmanager-$member/log" 2>&1 &
  echo $! >"$work/alertmanager-$member/pid"
}
# stop NAME: a server (prometheus-a) or a member (alertmanager-2), waited for.
stop() {
  local pid
  pid=$(cat "$work/$1/pid")
  kill "$pid"
  # (Ended, a child of the runner's is a zombie until the runner reaps it.)
  while [ -e "/proc/$pid" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null; do sleep 0.1; done
  : >"$work/$1/pid"
}
member_port() { echo "9$(($1 - 1))93"; }
gossip_port() { echo "9$(($1 - 1))94"; }
# The peers member N counts in its cluster, itself included.
cluster_size() {
  on_hub curl -fsS "http://127.0.0.1:$(member_port "$1")/api/v2/status" 2>/dev/null |
    /usr/bin/python3 -c 'import json, sys; print(len(json.load(sys.stdin)["cluster"]["peers"]))' 2>/dev/null || echo 0
}
# The member that notifies first: each waits its position among the peers'
# names, sorted, times the peer timeout, for another's notification.
first_member() {
  local member
  for member in 1 2 3; do
    on_hub curl -fsS "http://127.0.0.1:$(member_port "$member")/api/v2/status" | /usr/bin/python3 -c '
import json, sys
c = json.load(sys.stdin)["cluster"]
if sorted(p["name"] for p in c["peers"])[0] == c["name"]:
    print(sys.argv[1])' "$member"
  done
}
# "alertname instance" of each firing alert, one a line, sorted.
firing() {
  promql 'ALERTS{alertstate="firing"}' 2>/dev/null |
    sed -n 's/^ALERTS{\(.*\)} => .*/\1/p' | while read -r labels; do
      name=$(sed -n 's/.*alertname="\([^"]*\)".*/\1/p' <<<"$labels")
      where=$(sed -n 's/.*instance="\([^"]*\)".*/\1/p' <<<"$labels")
      echo "$name ${where:-(fleet)}"
    done | sort
}
# wait_for DESCRIPTION TEST SECONDS [SINCE]: polls TEST (a function over
# firing's output) until it holds; prints the seconds since SINCE (a
# $SECONDS, the fault's; by default the wait's start).
wait_for() {
  local what=$1 test=$2 limit=$3 since=${4:-$SECONDS} now
  while true; do
    now=$(firing || true)
    if "$test" "$now"; then
      echo "$((SECONDS - since))"
      return 0
    fi
    [ $((SECONDS - since)) -lt "$limit" ] || { echo "firing: $now" >&2; fail "$what: not within $limit s"; }
    sleep 1
  done
}
nothing() { [ -z "$1" ]; }
# Exactly these alerts fire (one "alertname instance" a line of $wanted), nothing else.
expect_exactly() { [ "$1" = "$(printf '%s\n' "${wanted[@]}" | sort)" ]; }
has_all() { local line; for line in "${wanted[@]}"; do grep -qxF "$line" <<<"$1" || return 1; done; }
# A row of the runner's table of alerts: INSTANCE ALERT SECONDS-FROM-THE-FAULT.
alert_row() { echo "$*" >>"$work/alerts"; }
# And of its table of notifications: INCIDENT|RECEIVER|GROUP|COUNT|SECONDS.
page_row() { echo "$*" >>"$work/pages"; }

# What Alertmanager sent since an epoch time: "seconds-after receiver
# status group alerts-firing" a line, where group is the device or (fleet),
# and @monitor after it for a server that sets one.
sent_since() {
  [ -s "$notified" ] || return 0
  /usr/bin/python3 - "$notified" "$1" <<'PY'
import json, signal, sys
signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that has seen enough
since = float(sys.argv[2])
for line in open(sys.argv[1], encoding="utf-8"):
    n = json.loads(line)
    if n["t"] < since:
        continue
    body = n["body"]
    firing = sorted({a["labels"]["alertname"] for a in body["alerts"] if a["status"] == "firing"})
    group = body["groupLabels"].get("instance", "(fleet)")
    if "monitor" in body["groupLabels"]:  # a server's of its own
        group += "@" + body["groupLabels"]["monitor"]
    print("%.1f %s %s %s %s" % (n["t"] - since, body["receiver"], body["status"],
                                group, ",".join(firing) or "-"))
PY
}
# wait_sent DESCRIPTION PATTERN SECONDS SINCE: until a notification since
# SINCE matches PATTERN (an ERE over sent_since's lines, less the time);
# prints the seconds from SINCE to the first such.
wait_sent() {
  local line
  for _ in $(seq "$3"); do
    line=$(sent_since "$4" | grep -E "^[0-9.]+ $2\$" | head -n 1 || true)
    [ -z "$line" ] || { echo "${line%% *}"; return 0; }
    sleep 1
  done
  sent_since "$4" >&2
  fail "$1: no notification within $3 s"
}
# How many notifications since SINCE match PATTERN.
count_sent() { sent_since "$2" | grep -cE "^[0-9.]+ $1\$" || true; }
# wait_pages NAME SINCE DEVICES...: after a fault at SINCE (epoch) on these
# devices, until each device's group has paged.
wait_pages() {
  local name=$1 since=$2 i t
  shift 2
  for i in "$@"; do
    t=$(wait_sent "$name: the page for device $i" "on-call firing $(instance "$i") EventSystemCheckFailed" $((period * 9)) "$since")
    page_row "$name|on-call|$(instance "$i")|1|$t"
  done
}
# paged_once SINCE DEVICES...: and once only, past the scaled
# group_interval, by when a second page would be out.
paged_once() {
  local since=$1 i n
  shift
  sleep $((period + 2))
  for i in "$@"; do
    n=$(count_sent "on-call firing $(instance "$i") .*" "$since")
    [ "$n" = 1 ] || { sent_since "$since" >&2; fail "device $i paged $n times"; }
  done
}
resolved_each() {  # resolved_each NAME SINCE GROUP...: each group's page resolved
  local name=$1 since=$2 group t
  shift 2
  for group in "$@"; do
    t=$(wait_sent "$name: $group resolved" "on-call resolved $group -" $((period * 9)) "$since")
    page_row "$name, fixed|on-call, resolved|${group//\\/}|1|$t"
  done
}
# All at once, as a shared fault breaks them: one after another, the last
# device's runs would lag the first's by the time the others took.
break_bus() {
  local i stops=()
  for i; do
    on "$i" systemctl stop dbus.socket dbus.service &
    stops+=($!)
  done
  for i in "${stops[@]}"; do wait "$i" || fail "the bus of a device would not stop"; done
}
mend_bus() { local i; for i; do on "$i" systemctl start dbus.socket; done; }
# Alertmanager forgets a group whose alerts have all resolved only at its
# maintenance, every 30 s (not scaled): an alert of that group's meanwhile
# goes out at the group's next interval, without its wait, and a device's
# page could beat its fleet's. Waits until the last notification is 31 s
# old, so that no group of an earlier incident is left.
groups_forgotten() {
  [ -s "$notified" ] || return 0
  /usr/bin/python3 - "$notified" <<'PY'
import json, sys, time
while True:
    last = max(json.loads(line)["t"] for line in open(sys.argv[1], encoding="utf-8"))
    left = last + 31 - time.time()
    if left <= 0:
        break
    time.sleep(left)
PY
}
