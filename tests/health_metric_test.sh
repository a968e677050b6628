#!/usr/bin/env bash
# The metric writer for each way a check can end, with a stub systemctl
# giving the unit's timestamps: the values it writes, and that Prometheus's
# own parser (promtool check metrics) takes the file whole (a value that is
# no number, a signal's name, makes node_exporter drop the whole file).
# Then the directories it must refuse, and a write that fails: each leaves
# the last whole metric as it was and nothing else behind, says why, and
# exits 0, so the unit's result stays the check's.
# Usage: health_metric_test.sh HEALTH_METRIC PROMTOOL
set -euo pipefail
writer=$1 promtool=$2
work=$(cd "$(mktemp -d)" && pwd -P)  # the writer takes only a path with no link in it
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/metrics"
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
case "$*" in
  "show -P ExecMainStartTimestampMonotonic "*) echo 1000000 ;;
  "show -P ExecMainExitTimestampMonotonic "*) echo 1525175 ;;
  *) echo "unexpected: systemctl $*" >&2; exit 1 ;;
esac
STUB
chmod +x "$work/bin/systemctl"

failed=0
# name, SERVICE_RESULT, EXIT_CODE, EXIT_STATUS, then the up and exit_status written
while read -r name result code status want_up want_status; do
  rm -f "$work/metrics"/*
  if ! PATH=$work/bin:$PATH POST_CUE_POINT_METRIC_DIR=$work/metrics SERVICE_RESULT=$result \
       EXIT_CODE=$code EXIT_STATUS=$status sh "$writer" post-cue-point-health.service 2>"$work/said"; then
    echo "$name: the writer failed"; failed=1; continue
  fi
  if [ "$want_up" = 1 ]; then
    [ ! -s "$work/said" ] || { echo "$name: said: $(cat "$work/said")"; failed=1; }
  else
    grep -q "^health-metric: the check failed: result $result, $code $status, after 0.525175 s$" \
      "$work/said" || { echo "$name: no reason in: $(cat "$work/said")"; failed=1; }
  fi
  file=$work/metrics/post_cue_point.prom
  [ -f "$file" ] || { echo "$name: no $file"; failed=1; continue; }
  left=$(ls -A "$work/metrics" | grep -vx post_cue_point.prom || true)
  [ -z "$left" ] || { echo "$name: left behind: $left"; failed=1; }
  for line in "post_cue_point_up $want_up" "post_cue_point_exit_status $want_status" \
              "post_cue_point_duration_seconds 0.525175"; do
    grep -qxF "$line" "$file" || { echo "$name: no line '$line' in:"; cat "$file"; failed=1; }
  done
  grep -Eqx 'post_cue_point_last_run_timestamp_seconds [0-9]+' "$file" ||
    { echo "$name: no timestamp"; failed=1; }
  out=$("$promtool" check metrics <"$file" 2>&1) ||
    { echo "$name: promtool check metrics: $out"; failed=1; }
  echo "$name: up $want_up, exit_status $want_status"
done <<'CASES'
success   success   exited 0    1 0
failure   exit-code exited 1    0 1
timeout   timeout   killed TERM 0 -1
oom       oom-kill  killed KILL 0 -1
dumped    core-dump dumped ABRT 0 -1
killed-by signal    killed KILL 0 -1
CASES
# Where no metric may be written: (name, how the directory is made, what
# the writer says). A last metric stands in each real directory.
refused() {  # refused NAME DIR WORDS [ulimit -f]
  local name=$1 target=$2 words=$3 limit=${4:-unlimited} before said
  before=$(ls -lA "$work/last" "$work/elsewhere" 2>/dev/null; cat "$work/last/post_cue_point.prom")
  # What it says goes through a pipe, which no file size limit touches; an
  # ignored SIGXFSZ makes a write past the limit fail as ENOSPC would.
  if ! said=$(trap '' XFSZ; ulimit -f "$limit"; PATH=$work/bin:$PATH POST_CUE_POINT_METRIC_DIR=$target \
                SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 \
                sh "$writer" post-cue-point-health.service 2>&1 >/dev/null); then
    echo "$name: the writer failed"; failed=1
  fi
  [[ $said == "health-metric: no metric written to $target: "*"$words"* ]] ||
    { echo "$name: said '$said'"; failed=1; }
  [ "$(ls -lA "$work/last" "$work/elsewhere" 2>/dev/null; cat "$work/last/post_cue_point.prom")" = "$before" ] ||
    { echo "$name: changed what it must not:"; ls -lA "$work/last" "$work/elsewhere"; failed=1; }
  echo "$name: refused, saying: ${said#*: no metric written to * }"
}
mkdir "$work/last" "$work/elsewhere"
echo "post_cue_point_up 1" >"$work/last/post_cue_point.prom"
chmod 0755 "$work/last" "$work/elsewhere"
refused missing "$work/none" "no such directory"
ln -s "$work/elsewhere" "$work/link"
refused link "$work/link" "it leads to $work/elsewhere"
chmod 0777 "$work/elsewhere"
refused others-may-write "$work/elsewhere" "others may write to it (mode 777)"
chmod 0755 "$work/elsewhere"
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work/elsewhere"
  refused not-its-own "$work/elsewhere" "it belongs to uid $(id -u nobody), not 0"
  chown 0 "$work/elsewhere"
fi
# A full filesystem, as far as the writer can tell: no byte may be written.
refused write-fails "$work/last" "write error" 0
chmod 0555 "$work/last"
[ "$(id -u)" = 0 ] || refused read-only "$work/last" "Permission denied"
chmod 0755 "$work/last"
# Stopped before it finished: the last result stands, and the journal says so.
stopped=$(PATH=$work/bin:$PATH POST_CUE_POINT_METRIC_DIR=$work/last SERVICE_RESULT=signal \
  EXIT_CODE=killed EXIT_STATUS=TERM sh "$writer" post-cue-point-health.service 2>&1) ||
  { echo "stopped: the writer failed"; failed=1; }
[ "$(cat "$work/last/post_cue_point.prom")" = "post_cue_point_up 1" ] ||
  { echo "stopped: the last result was replaced"; failed=1; }
[ "$stopped" = "health-metric: the check was stopped (SIGTERM) before it finished; the last result stands" ] ||
  { echo "stopped: said '$stopped'"; failed=1; }
echo "stopped: the last result stands"
exit "$failed"
