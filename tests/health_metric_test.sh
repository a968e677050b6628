#!/usr/bin/env bash
# The metric writer for each way a check can end, with a stub systemctl
# giving the unit's timestamps: the values it writes, and that Prometheus's
# own parser (promtool check metrics) takes the file whole. A value that is
# no number (a signal's name) makes node_exporter drop the whole file.
# Usage: health_metric_test.sh HEALTH_METRIC PROMTOOL
set -euo pipefail
writer=$1 promtool=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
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
       EXIT_CODE=$code EXIT_STATUS=$status sh "$writer" post-cue-point-health.service; then
    echo "$name: the writer failed"; failed=1; continue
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
killed    signal    killed KILL 0 -1
dumped    core-dump dumped ABRT 0 -1
CASES
exit "$failed"
