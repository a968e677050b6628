#!/usr/bin/env bash
# The metric writer for each way a check can end, as the check's unit runs
# it after a run (its result in SERVICE_RESULT, EXIT_CODE, EXIT_STATUS),
# with a stub systemctl giving the unit's invocation and timestamps, and
# started with no run ending, in a locale whose decimal separator is a
# comma: the values it writes, and that Prometheus's own parser (promtool
# check metrics) takes the file whole (a value that is no number, a
# signal's name or "0,5", makes node_exporter drop the whole file). Then
# the directories it must refuse, a write that fails and a writer stopped
# midway: each leaves the last whole metric as it was and nothing else
# behind, says why on one line, and exits 0. And the writer with BusyBox's
# applets alone.
# Usage: health_metric_test.sh HEALTH_METRIC PROMTOOL
# shellcheck disable=SC2046 # ended() gives a run's VAR=VALUE words, split on purpose
set -euo pipefail
writer=$1 promtool=$2
work=$(cd "$(mktemp -d)" && pwd -P)  # the writer takes only a path with no link in it
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/metrics"
# systemctl show, as systemd answers for the check's unit while its run
# ends: the run's invocation, its times, its user and its commands after
# the run (the writer's as STUB_WRITER says: not run, by default).
invocation=5c1e2d3f4a5b6c7d8e9f0a1b2c3d4e5f
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
case "\$*" in
  "show --timestamp=unix -p InvocationID,ExecMainStartTimestampMonotonic -p ExecMainExitTimestampMonotonic,ExecMainExitTimestamp,User,ExecStopPost,ActiveState -p OnFailure,Environment -- post-cue-point-health.service")
    printf '%s\\n' User=post-cue-point-gone InvocationID=$invocation ExecMainStartTimestampMonotonic=1000000 \\
      ActiveState=\${STUB_STATE:-failed} OnFailure=post-cue-point-health-metric.service \\
      "Environment=DBUS_SESSION_BUS_ADDRESS=unix:path=/run/dbus/system_bus_socket \${STUB_CHECK_ENV-POST_CUE_POINT_METRIC_DIR=\$POST_CUE_POINT_METRIC_DIR}" \\
      ExecMainExitTimestamp=@1798825162 ExecMainExitTimestampMonotonic=1525175 \\
      'ExecStopPost={ path=/bin/sleep ; argv[]=/bin/sleep 1 ; ignore_errors=no ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; code=exited ; status=0 }' \\
      "ExecStopPost={ path=/usr/libexec/post-cue-point/health-metric ; argv[]=/usr/libexec/post-cue-point/health-metric post-cue-point-health.service ; ignore_errors=yes ; start_time=[n/a] ; stop_time=[n/a] ; pid=0 ; \${STUB_WRITER:-code=(null) ; status=0/0} }" ;;
  "show -P Environment -- post-cue-point-health-metric.service")
    echo "\${STUB_FALLBACK_ENV-POST_CUE_POINT_METRIC_DIR=\$POST_CUE_POINT_METRIC_DIR}" ;;
  *) echo "unexpected: systemctl \$*" >&2; exit 1 ;;
esac
STUB
# chmod, stopping the writer's process group midway when asked.
cat >"$work/bin/chmod" <<'STUB'
#!/bin/sh
[ -z "${STUB_STOP:-}" ] || kill -TERM 0
exec /bin/chmod "$@"
STUB
/bin/chmod +x "$work/bin/systemctl" "$work/bin/chmod"
comma=de_DE.UTF-8
# Asked of the C library itself: gawk, unlike mawk and BusyBox's awk,
# prints numbers with a point whatever the locale.
[ "$(LC_ALL=$comma locale decimal_point 2>/dev/null)" = , ] ||
  { echo "no locale $comma here (locales-all): the cases would prove nothing"; exit 1; }
run_writer() {  # run_writer DIR [VAR=VALUE...]: as its unit runs it, saying on stderr
  local dir=$1
  shift
  env PATH="$work/bin:$PATH" LANG=$comma LC_ALL=$comma POST_CUE_POINT_METRIC_DIR="$dir" \
    INVOCATION_ID=$invocation "$@" sh "$writer" post-cue-point-health.service
}
ended() { echo SERVICE_RESULT="$1" EXIT_CODE="$2" EXIT_STATUS="$3"; }

failed=0
# name, the run's result, code and status as systemd gives them, then the
# up and exit_status written and the journal's line ("-": none)
while read -r name result code status want_up want_status said_pattern; do
  rm -f "$work/metrics"/*
  # shellcheck disable=SC2046 # the variables are words of their own
  if ! run_writer "$work/metrics" $(ended "$result" "$code" "$status") 2>"$work/said"; then
    echo "$name: the writer failed"; failed=1; continue
  fi
  if [ "$said_pattern" = - ]; then
    [ ! -s "$work/said" ] || { echo "$name: said: $(cat "$work/said")"; failed=1; }
  else
    [[ $(cat "$work/said") =~ ^health-metric:\ ${said_pattern//_/ }$ ]] ||
      { echo "$name: no reason in: $(cat "$work/said")"; failed=1; }
  fi
  file=$work/metrics/post_cue_point.prom
  [ -f "$file" ] || { echo "$name: no $file"; failed=1; continue; }
  left=$(find "$work/metrics" -mindepth 1 -maxdepth 1 ! -name post_cue_point.prom -printf '%f\n')
  [ -z "$left" ] || { echo "$name: left behind: $left"; failed=1; }
  for line in "post_cue_point_up $want_up" "post_cue_point_exit_status $want_status" \
              "post_cue_point_duration_seconds 0.525175"; do
    grep -qxF "$line" "$file" || { echo "$name: no line '$line' in:"; cat "$file"; failed=1; }
  done
  grep -qx 'post_cue_point_last_run_timestamp_seconds 1798825162' "$file" ||
    { echo "$name: not the run's own end:"; grep timestamp "$file"; failed=1; }
  out=$("$promtool" check metrics <"$file" 2>&1) ||
    { echo "$name: promtool check metrics: $out"; failed=1; }
  echo "$name: up $want_up, exit_status $want_status"
done <<'CASES'
success      success   exited 0    1 0   -
failure      exit-code exited 1    0 1   the_check_failed:_result_exit-code,_exited_1,_after_0\.525175_s
timeout      timeout   killed TERM 0 -1  the_check_failed:_result_timeout,_killed_TERM,_after_0\.525175_s
oom          oom-kill  killed KILL 0 -1  the_check_failed:_result_oom-kill,_killed_KILL,_after_0\.525175_s
dumped       core-dump dumped ABRT 0 -1  the_check_failed:_result_core-dump,_dumped_ABRT,_after_0\.525175_s
killed-by    signal    killed KILL 0 -1  the_check_failed:_result_signal,_killed_KILL,_after_0\.525175_s
no-user      exit-code exited 217  0 217 the_check_could_not_run:_its_user_post-cue-point-gone_does_not_exist_\(status_217/USER\)
no-namespace exit-code exited 226  0 226 the_check_could_not_run:_systemd_could_not_start_it_\(status_226,_see_systemd\.exec\(5\)\)
CASES

# No run ending: started by hand, or in the environment of another run
# than the unit's, the writer has nothing to report and writes nothing.
while read -r name vars; do
  echo "post_cue_point_up 0" >"$work/metrics/post_cue_point.prom"
  # shellcheck disable=SC2086 # the variables are words of their own
  said=$(run_writer "$work/metrics" $vars 2>&1) || { echo "$name: the writer failed"; failed=1; }
  [ "$said" = "health-metric: no run of post-cue-point-health.service is ending here: nothing to report (it runs as that unit's ExecStopPost=, or as its OnFailure= unit)" ] &&
    [ "$(cat "$work/metrics/post_cue_point.prom")" = "post_cue_point_up 0" ] &&
    [ "$(ls -A "$work/metrics")" = post_cue_point.prom ] ||
    { echo "$name: said '$said', left: $(ls -A "$work/metrics"): $(cat "$work/metrics/post_cue_point.prom")"; failed=1; }
  echo "$name: nothing written"
done <<'CASES'
by-hand
another-run     SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 INVOCATION_ID=00000000000000000000000000000000
no-invocation   SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 INVOCATION_ID=
CASES

# As the check's OnFailure= unit: a run whose own writer could not run
# (systemd could not set it up) is written from MONITOR_*; one its writer
# wrote is left alone, quietly.
monitor=(MONITOR_SERVICE_RESULT=exit-code MONITOR_EXIT_CODE=exited MONITOR_EXIT_STATUS=217
         "MONITOR_INVOCATION_ID=$invocation" INVOCATION_ID=0123456789abcdef0123456789abcdef)
echo "post_cue_point_up 1" >"$work/metrics/post_cue_point.prom"
said=$(run_writer "$work/metrics" "${monitor[@]}" STUB_WRITER='code=exited ; status=217' 2>&1) &&
  grep -qx 'post_cue_point_exit_status 217' "$work/metrics/post_cue_point.prom" &&
  [ "$said" = "health-metric: the check could not run: its user post-cue-point-gone does not exist (status 217/USER)" ] ||
  { echo "on-failure: said '$said'; wrote: $(cat "$work/metrics/post_cue_point.prom")"; failed=1; }
echo "on-failure: the run its own writer could not write is written"
echo "post_cue_point_up 1" >"$work/metrics/post_cue_point.prom"
said=$(run_writer "$work/metrics" "${monitor[@]}" STUB_WRITER='code=exited ; status=0' 2>&1) &&
  [ -z "$said" ] && [ "$(cat "$work/metrics/post_cue_point.prom")" = "post_cue_point_up 1" ] ||
  { echo "on-failure-written: said '$said'; wrote: $(cat "$work/metrics/post_cue_point.prom")"; failed=1; }
echo "on-failure-written: a run its writer wrote is left alone"
# Started once a newer run has begun, it is given that run's state, not
# the failed one's: it writes nothing.
said=$(run_writer "$work/metrics" "${monitor[@]}" STUB_WRITER='code=exited ; status=217' STUB_STATE=activating 2>&1) &&
  [ -z "$said" ] && [ "$(cat "$work/metrics/post_cue_point.prom")" = "post_cue_point_up 1" ] ||
  { echo "on-failure-running: said '$said'; wrote: $(cat "$work/metrics/post_cue_point.prom")"; failed=1; }
echo "on-failure-running: a newer run under way is not written for the failed one"
said=$(run_writer "$work/metrics" "${monitor[@]/#MONITOR_INVOCATION_ID=*/MONITOR_INVOCATION_ID=00000000000000000000000000000000}" 2>&1) &&
  [ -z "$said" ] && [ "$(cat "$work/metrics/post_cue_point.prom")" = "post_cue_point_up 1" ] ||
  { echo "on-failure-late: said '$said'; wrote: $(cat "$work/metrics/post_cue_point.prom")"; failed=1; }
echo "on-failure-late: a failed run that a newer one has followed is not written, quietly"

# The two writers set for different directories, as an operator's setting
# for one unit alone leaves them: each run says so first, and goes on to
# write (here to a directory that is not there, a plain path wherever the
# suite runs).
plain=/nonexistent/post-cue-point-metrics
while read -r name vars; do
  # shellcheck disable=SC2086 # the variables are words of their own
  said=$(run_writer "$plain/" $vars 2>&1) || { echo "$name: the writer failed"; failed=1; }
  [[ $(head -n 1 <<<"$said") =~ ^health-metric:\ post-cue-point-health(-metric)?\.service\ writes\ to\ (/srv/metrics|/var/lib/prometheus/node-exporter),\ this\ writer\ to\ $plain:\ give\ both\ units\ the\ same\ POST_CUE_POINT_METRIC_DIR\ .*$ ]] &&
    [ "$(tail -n 1 <<<"$said")" = "health-metric: no metric written to $plain: no such directory (is prometheus-node-exporter installed?)" ] ||
    { echo "$name: said '$said'"; failed=1; }
  echo "$name: said so, and went on"
done <<CASES
other-unit-elsewhere    $(ended success exited 0) STUB_FALLBACK_ENV=POST_CUE_POINT_METRIC_DIR=/srv/metrics
other-unit-default      $(ended success exited 0) STUB_FALLBACK_ENV=
check-unit-elsewhere    ${monitor[*]} STUB_WRITER=code=exited STUB_CHECK_ENV=POST_CUE_POINT_METRIC_DIR=/srv/metrics/
CASES
# shellcheck disable=SC2046 # the variables are words of their own
said=$(run_writer "$plain" $(ended success exited 0) 2>&1)
[ "$said" = "health-metric: no metric written to $plain: no such directory (is prometheus-node-exporter installed?)" ] ||
  { echo "same-directory: said '$said'"; failed=1; }
echo "same-directory: nothing said of the other unit"

# Replaced by a rename, never rewritten in place: a scrape that opened the
# last one reads it whole.
run_writer "$work/metrics" $(ended success exited 0)
ln "$work/metrics/post_cue_point.prom" "$work/held"
run_writer "$work/metrics" $(ended exit-code exited 1) 2>/dev/null
if [ "$(stat -c %i "$work/held")" = "$(stat -c %i "$work/metrics/post_cue_point.prom")" ] ||
   ! grep -qx 'post_cue_point_up 1' "$work/held"; then
  echo "renamed: the metric was rewritten in place"; failed=1
else
  echo "renamed: a new file each time, the one read before left whole"
fi
rm "$work/held"
# A trailing slash names the same directory.
run_writer "$work/metrics/" $(ended success exited 0) 2>"$work/said"
[ ! -s "$work/said" ] && grep -qx 'post_cue_point_up 1' "$work/metrics/post_cue_point.prom" ||
  { echo "trailing-slash: said: $(cat "$work/said")"; failed=1; }
echo "trailing-slash: written"
# Readable by node_exporter's user, whatever the umask it runs under (the
# check's unit has 0077).
(umask 0077 && run_writer "$work/metrics" $(ended success exited 0))
[ "$(stat -c %a "$work/metrics/post_cue_point.prom")" = 644 ] ||
  { echo "mode: the metric is mode $(stat -c %a "$work/metrics/post_cue_point.prom")"; failed=1; }
echo "mode: 644 under umask 0077"

# Where no metric may be written: (name, how the directory is made, what
# the writer says). A last metric stands in each real directory.
refused() {  # refused NAME DIR WORDS [ulimit -f]
  local name=$1 target=$2 words=$3 limit=${4:-unlimited} before said
  before=$(ls -lA "$work/last" "$work/elsewhere" 2>/dev/null; cat "$work/last/post_cue_point.prom")
  # What it says goes through a pipe, which no file size limit touches; an
  # ignored SIGXFSZ makes a write past the limit fail as ENOSPC would.
  if ! said=$(trap '' XFSZ; ulimit -f "$limit"; run_writer "$target" $(ended success exited 0) 2>&1 >/dev/null); then
    echo "$name: the writer failed"; failed=1
  fi
  [[ $said == "health-metric: no metric written to "*": "*"$words"* ]] && [ "$(wc -l <<<"$said")" = 1 ] ||
    { echo "$name: said '$said'"; failed=1; }
  [ "$(ls -lA "$work/last" "$work/elsewhere" 2>/dev/null; cat "$work/last/post_cue_point.prom")" = "$before" ] ||
    { echo "$name: changed what it must not:"; ls -lA "$work/last" "$work/elsewhere"; failed=1; }
  echo "$name: refused, saying: ${said#*: no metric written to * }"
}
mkdir "$work/last" "$work/elsewhere"
echo "post_cue_point_up 1" >"$work/last/post_cue_point.prom"
chmod 0755 "$work/last" "$work/elsewhere"
refused missing "$work/none" "no such directory"
refused relative "metrics" "not an absolute path"
ln -s "$work/elsewhere" "$work/link"
refused link "$work/link" "it leads to $work/elsewhere"
chmod 0777 "$work/elsewhere"
refused others-may-write "$work/elsewhere" "others may write to it (mode 777)"
chmod 0775 "$work/elsewhere"
refused group-may-write "$work/elsewhere" "others may write to it (mode 775)"
chmod 0755 "$work/elsewhere"
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work/elsewhere"
  refused not-its-own "$work/elsewhere" "it belongs to uid $(id -u nobody), not 0"
  chown 0 "$work/elsewhere"
fi
# Names from outside, escaped: none starts a line of its own.
forged="$work/x"$'\n'"health-metric: the check failed"
mkdir -m 0755 "$forged"
ln -sfn "$forged" "$work/link"
refused forged-line "$work/link" "it leads to $work/x\\nhealth-metric: the check failed"
refused forged-name "$forged"$'\t'"/none" "no such directory"
# A backslash is escaped too, so that "\n" in a name reads as it was.
said=$(run_writer "$work/a\\nb" $(ended success exited 0) 2>&1)
[ "$said" = "health-metric: no metric written to $work/a\\\\nb: no such directory (is prometheus-node-exporter installed?)" ] ||
  { echo "backslash: said '$said'"; failed=1; }
echo "backslash: escaped"
# And DEL, which is no printable ASCII either.
said=$(run_writer "$work/a"$'\177'"b" $(ended success exited 0) 2>&1)
[ "$said" = "health-metric: no metric written to $work/a\\177b: no such directory (is prometheus-node-exporter installed?)" ] ||
  { echo "del: said '$(cat -v <<<"$said")'"; failed=1; }
echo "del: escaped"
# A full filesystem, as far as the writer can tell: no byte may be written.
# The last metric, an older run's, goes with the run that could not
# replace it, whichever way that run ended: none may go on saying the
# device works.
for run in "success exited 0" "exit-code exited 1"; do
  echo "post_cue_point_up 1" >"$work/last/post_cue_point.prom"
  # shellcheck disable=SC2046,SC2086 # the run's words
  said=$( (trap '' XFSZ; ulimit -f 0; run_writer "$work/last" $(ended $run)) 2>&1 >/dev/null | tail -n 1)
  [[ $said == "health-metric: no metric written to $work/last: "*"write error"*"; the last metric is removed" ]] &&
    [ -z "$(ls -A "$work/last")" ] ||
    { echo "write-fails ($run): said '$said', left: $(ls -A "$work/last")"; failed=1; }
done
echo "write-fails: the last metric removed, saying: ${said#*: no metric written to * }"
echo "post_cue_point_up 1" >"$work/last/post_cue_point.prom"
# A file system really full, as root can make one: removing the last
# metric frees what this run's needs, so that it is written after all.
if [ "$(id -u)" = 0 ] && unshare -m true 2>/dev/null; then
  mkdir -m 0755 "$work/full"
  # shellcheck disable=SC2046 # the run's words
  said=$(unshare -m sh -c 'd=$1 && shift &&
    mount -t tmpfs -o size=8k,mode=0755 tmpfs "$d" && echo "post_cue_point_up 1" >"$d/post_cue_point.prom" &&
    { dd if=/dev/zero of="$d/filler" bs=1k 2>/dev/null; true; } && "$@" 2>&1 >/dev/null
    cat "$d/post_cue_point.prom"' sh "$work/full" \
    env PATH="$work/bin:$PATH" POST_CUE_POINT_METRIC_DIR="$work/full" INVOCATION_ID=$invocation \
    $(ended exit-code exited 1) sh "$writer" post-cue-point-health.service)
  grep -qx "post_cue_point_up 0" <<<"$said" && ! grep -q "no metric written" <<<"$said" ||
    { echo "disk-full: $said"; failed=1; }
  echo "disk-full: the failed run written once the last metric freed its space"
fi
chmod 0555 "$work/last"
[ "$(id -u)" = 0 ] || refused read-only "$work/last" "Permission denied"
chmod 0755 "$work/last"

# Stopped (SIGTERM to its process group) between making its file and the
# rename: nothing of its own left, the last result as it was. And what a
# killed writer left is gone with the next run.
said=$(setsid -w env STUB_STOP=1 PATH="$work/bin:$PATH" POST_CUE_POINT_METRIC_DIR="$work/last" \
  INVOCATION_ID=$invocation $(ended success exited 0) \
  sh "$writer" post-cue-point-health.service 2>&1) || true
[ "$(ls -A "$work/last")" = post_cue_point.prom ] && [ "$(cat "$work/last/post_cue_point.prom")" = "post_cue_point_up 1" ] ||
  { echo "stopped-writer: left: $(ls -A "$work/last") ($said)"; failed=1; }
echo "stopped-writer: left nothing of its own"
# An operator's file of a name like it, not the writer's, stays.
touch "$work/last/post_cue_point.prom.Ab12Cd" "$work/last/post_cue_point.prom.keep"
run_writer "$work/last" $(ended success exited 0)
[ "$(ls -A "$work/last" | tr '\n' ' ')" = "post_cue_point.prom post_cue_point.prom.keep " ] ||
  { echo "killed-writer: left: $(ls -A "$work/last")"; failed=1; }
rm "$work/last/post_cue_point.prom.keep"
echo "killed-writer: its file gone with the next run, an operator's kept"
echo "post_cue_point_up 1" >"$work/last/post_cue_point.prom"

# The check stopped before it finished: the last result stands, and the
# journal says so.
stopped=$(run_writer "$work/last" $(ended signal killed TERM) 2>&1) || { echo "stopped: the writer failed"; failed=1; }
[ "$(cat "$work/last/post_cue_point.prom")" = "post_cue_point_up 1" ] ||
  { echo "stopped: the last result was replaced"; failed=1; }
[ "$stopped" = "health-metric: the check was stopped (SIGTERM) before it finished; the last result stands" ] ||
  { echo "stopped: said '$stopped'"; failed=1; }
echo "stopped: the last result stands"

# On a BusyBox system: its applets alone, besides the stub systemctl.
if busybox=$(command -v busybox); then
  mkdir "$work/busybox" "$work/busybox-metrics"
  "$busybox" --install -s "$work/busybox"
  cp "$work/bin/systemctl" "$work/busybox/"
  said=$(env -i PATH="$work/busybox" $(ended exit-code exited 1) INVOCATION_ID=$invocation \
    POST_CUE_POINT_METRIC_DIR="$work/busybox-metrics" \
    "$work/busybox/sh" "$writer" post-cue-point-health.service 2>&1) ||
    { echo "busybox: the writer failed"; failed=1; }
  grep -qxF "post_cue_point_up 0" "$work/busybox-metrics/post_cue_point.prom" 2>/dev/null &&
    "$promtool" check metrics <"$work/busybox-metrics/post_cue_point.prom" >/dev/null 2>&1 ||
    { echo "busybox: no whole metric; said: $said"; failed=1; }
  [[ $said == "health-metric: the check failed: result exit-code, exited 1, after 0.525175 s" ]] ||
    { echo "busybox: said '$said'"; failed=1; }
  echo "busybox: up 0, and why"
else
  echo "busybox: not here, left out"
fi
exit "$failed"
