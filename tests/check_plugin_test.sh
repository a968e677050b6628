#!/usr/bin/env bash
# The monitoring plugin as a scheduler of the Nagios family reads it: one
# status line and the status, for each way a run can end. Its tool is the
# built one, or a stand-in script for ends the built one cannot be made to
# have (the loader missing a library, a hang, a tool that ignores SIGTERM).
# Then how it ends: the plugin and all it started are gone within its
# timeout and grace however it is ended, whatever the caller's PATH and
# locale, and on a BusyBox system.
# Usage: check_plugin_test.sh PLUGIN TOOL WITH_PRIVATE_BUS
set -euo pipefail
plugin=$1 tool=$2 with_bus=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
with_tool() {  # with_tool TOOL: a copy of the plugin that runs TOOL
  sed "s|^TOOL=.*|TOOL=$1|" "$plugin" >"$work/plugin"
  chmod +x "$work/plugin"
}
expect() {  # expect NAME STATUS LINE-PATTERN COMMAND...: one line, unless the pattern has more
  local name=$1 want=$2 pattern=$3 out status=0
  shift 3
  out=$("$@") || status=$?
  if [ "$status" != "$want" ] || ! [[ $out =~ $pattern ]] ||
     { [[ $pattern != *$'\n'* ]] && [ "$(wc -l <<<"$out")" != 1 ]; }; then
    echo "$name: status $status (wanted $want): $out"; failed=1
  else
    echo "$name: status $status: $(head -n 1 <<<"$out")"
  fi
}
stub() {  # stub NAME BODY: a tool that does BODY
  printf '#!/bin/sh\n%s\n' "$2" >"$work/$1"
  chmod +x "$work/$1"
  with_tool "$work/$1"
}
# A locale whose decimal separator is a comma, as a system's may be.
comma=de_DE.UTF-8
# Asked of the C library itself: gawk, unlike mawk and BusyBox's awk,
# prints numbers with a point whatever the locale.
[ "$(LC_ALL=$comma locale decimal_point 2>/dev/null)" = , ] ||
  { echo "no locale $comma here (locales-all): the locale cases would prove nothing"; exit 1; }
time_perf='\| time=[0-9]+\.[0-9]{3}s;;2;0;$'

with_tool "$tool"
expect ok 0 "^CUE_POINT OK - cue event came back in [0-9]+\.[0-9]{3}s $time_perf" \
  env LC_ALL=$comma LANG=$comma bash "$with_bus" sh -c "exec '$work/plugin' -b \"\$DBUS_SESSION_BUS_ADDRESS\""
# A caller whose locale comes from LANG and LC_NUMERIC alone, as a
# scheduler's service may have it: the plugin's own locale must reach what
# it runs.
expect lang-only 0 "^CUE_POINT OK - cue event came back in [0-9]+\.[0-9]{3}s $time_perf" \
  env -u LC_ALL LANG=$comma LC_NUMERIC=$comma bash "$with_bus" sh -c "exec '$work/plugin' -b \"\$DBUS_SESSION_BUS_ADDRESS\""
# Thresholds on a round trip that came back, which takes 0.5 s by design,
# in a comma locale.
on_bus() {  # on_bus ARGUMENTS...: the plugin with them, on a private bus
  env LC_ALL=$comma bash "$with_bus" sh -c "exec '$work/plugin' $* -b \"\$DBUS_SESSION_BUS_ADDRESS\""
}
came_back='cue event came back in [0-9]+\.[0-9]{3}s'
expect threshold-warning 1 "^CUE_POINT WARNING - $came_back, later than 0\.1s \| time=[0-9.]+s;0\.1;2;0;$" \
  on_bus -w 0.1
expect threshold-critical 2 "^CUE_POINT CRITICAL - $came_back, later than 0\.2s \| time=[0-9.]+s;0\.1;0\.2;0;$" \
  on_bus -w 0.1 -c 0.2
expect threshold-within 0 "^CUE_POINT OK - $came_back \| time=[0-9.]+s;1\.9;2;0;$" \
  on_bus --warning=1.9 --critical=2
# Every argument left empty, as a command definition passes those not
# given: the defaults.
expect all-empty 0 "^CUE_POINT OK - $came_back \| time=[0-9.]+s;;2;0;$" on_bus -w "''" -c "''" -t "''"
expect all-empty-long 0 "^CUE_POINT OK - $came_back \| time=[0-9.]+s;;2;0;$" on_bus --warning= --critical= --timeout=
# The bounds themselves are allowed: the largest timeout, and a warning at
# the critical threshold.
expect timeout-largest 0 "^CUE_POINT OK - $came_back $time_perf" on_bus -t 3600
expect threshold-equal 0 "^CUE_POINT OK - $came_back \| time=[0-9.]+s;1;1;0;$" on_bus -w 1 -c 1
# Ranges as the Monitoring Plugins take them, on a round trip of about
# 0.5 s: name, arguments, status, what the line says after the time, and
# the performance data's warning and critical. Numbers as Icinga passes
# them read back plain.
while IFS='|' read -r name args want said warn crit; do
  # shellcheck disable=SC2086 # the arguments are words
  expect "range-$name" "$want" "^CUE_POINT [A-Z]+ - $came_back${said//./\\.} \\| time=[0-9.]+s;${warn//./\\.};${crit//./\\.};0;\$" \
    on_bus $args
done <<'CASES'
sooner-than|-w 1:|1|, sooner than 1s|1:|2
at-least|-w @0.2:|1|, at least 0.2s|@0.2:|2
later-than|-w ~:0.1|1|, later than 0.1s|~:0.1|2
at-most|-c @~:1.9|2|, at most 1.9s||@~:1.9
outside|-c 0.1:0.2|2|, outside 0.1:0.2s||0.1:0.2
around|-w 0.1:1.9|0||0.1:1.9|2
inside|-c @0.1:1.9|2|, within 0.1:1.9s||@0.1:1.9
not-inside|-w @1:2|0||@1:2|2
icinga-numbers|-w 0.100000 -c 2.000000|1|, later than 0.1s|0.1|2
getopt-style|-w0.1 -c1.9 -t10|1|, later than 0.1s|0.1|1.9
verbose-twice|-vv -w1.9|0||1.9|2
point|-c 1:1|2|, outside 1:1s||1:1
CASES
# Thresholds it must refuse, each UNKNOWN before any run.
while read -r name args; do
  # shellcheck disable=SC2086 # the arguments are words
  expect "threshold-$name" 3 '^CUE_POINT UNKNOWN - (-[wc] must be a range of seconds \(N, N:, ~:N, M:N or @M:N; every number at most 2, N alone above 0\), not |-w .* lies beyond -c |-[wc] needs a number of seconds$)' \
    "$work/plugin" $args
done <<'CASES'
zero        -w 0
past-deadline -c 2.5
comma       -w 0,5
word        -c soon
crossed     -w 1 -c 0.5
a-hair-past -w 1.01 -c 1
last        -c
reversed    -w 1:0.5
open-both   -c ~:
no-start    -w :1
range-past  -c @1:2.5
two-colons  -w 0:1:2
CASES
expect critical 2 "^CUE_POINT CRITICAL - no cue event came back within the 2s deadline \| time=2\.[0-9]{3}s;;2;0;$" \
  env LC_ALL=$comma "$work/plugin" --bus=unix:path=/nonexistent/bus
expect critical-verbose 2 "^CUE_POINT CRITICAL - no cue event came back within the 2s deadline \(post_cue_point-standin: cannot connect to the bus at unix:path=/nonexistent/bus: No such file or directory\) $time_perf" \
  "$work/plugin" -v --bus=unix:path=/nonexistent/bus
# Commands that would make it lie, first in the caller's PATH.
mkdir "$work/hostile"
for command in timeout awk date head grep mktemp; do
  printf '#!/bin/sh\necho 0\nexit 0\n' >"$work/hostile/$command"
  chmod +x "$work/hostile/$command"
done
expect caller-path 2 "^CUE_POINT CRITICAL - no cue event came back within the 2s deadline $time_perf" \
  env PATH="$work/hostile:$PATH" "$work/plugin" --bus=unix:path=/nonexistent/bus
# The plugin's own setup, not the event system: no bus to give the stand-in.
expect no-bus-address 3 '^CUE_POINT UNKNOWN - no bus address for the stand-in: give -b ADDRESS or set DBUS_SESSION_BUS_ADDRESS' \
  env -u DBUS_SESSION_BUS_ADDRESS "$work/plugin"
expect help 0 $'^check_post_cue_point [0-9.]+\n' "$work/plugin" --help
expect version 0 '^check_post_cue_point [0-9]+\.[0-9]+\.[0-9]+$' "$work/plugin" -V
expect unknown-argument 3 "^CUE_POINT UNKNOWN - unknown argument '-x'$" "$work/plugin" -x
# Timeouts it must refuse: (name, arguments); each UNKNOWN before any run.
while read -r name args; do
  # shellcheck disable=SC2086 # the arguments are words
  expect "timeout-$name" 3 "^CUE_POINT UNKNOWN - (the timeout must be a whole number of seconds from 1 to 3600, not '|-t needs a number of seconds$)" \
    "$work/plugin" $args
done <<'CASES'
word       -t soon
zero       -t 0
zeros      -t 00
long-zeros --timeout=000
negative   -t -1
above-max  -t 3601
fraction   -t 1.5
last       -t
CASES
stub missing-library 'echo "post_cue_point: error while loading shared libraries: libevent2.so: cannot open shared object file: No such file or directory" >&2; exit 127'
expect missing-library 3 '^CUE_POINT UNKNOWN - post_cue_point cannot start \(status 127\): .*libevent2\.so: cannot open shared object file' \
  "$work/plugin"
with_tool "$work/no-such-tool"
expect no-tool 3 '^CUE_POINT UNKNOWN - post_cue_point cannot start \(status 127\)' "$work/plugin"
printf '#!/bin/sh\nexit 0\n' >"$work/not-executable"
with_tool "$work/not-executable"
expect not-executable 3 '^CUE_POINT UNKNOWN - post_cue_point cannot start \(status 126\)' "$work/plugin"
stub hangs 'exec sleep 30'
expect timeout 3 '^CUE_POINT UNKNOWN - plugin timed out after 1s$' "$work/plugin" -t 01
stub killed 'kill -SEGV $$'
expect killed 3 '^CUE_POINT UNKNOWN - post_cue_point ended by signal SEGV$' "$work/plugin"
# Killed by another than timeout, well before the timeout: not a timeout.
stub killed-by-kill 'kill -KILL $$'
expect killed-by-kill 3 '^CUE_POINT UNKNOWN - post_cue_point ended by signal KILL$' "$work/plugin" -t 1
stub exit-128 'exit 128'
expect exit-128 3 '^CUE_POINT UNKNOWN - post_cue_point ended by status 128$' "$work/plugin"
# What the tool says, however it says it, makes one status line: no "|"
# (the performance data's start) nor a second line of its own, and no more
# than a bound, however much it says.
stub says-lines 'printf "post_cue_point-standin: a|b\nsecond line\n" >&2; exit 1'
expect says-lines 2 "^CUE_POINT CRITICAL - no cue event came back within the 2s deadline \(post_cue_point-standin: a/b\) \| time=[0-9]+\.[0-9]{3}s;;2;0;$" \
  "$work/plugin" -v
stub says-control 'printf "post_cue_point-standin: a\033[2Jb\tc\rd\n" >&2; exit 1'
expect says-control 2 "^CUE_POINT CRITICAL - no cue event came back within the 2s deadline \(post_cue_point-standin: a\?\[2Jb\?c\?d\) \| time=[0-9]+\.[0-9]{3}s;;2;0;$" \
  "$work/plugin" -v
stub says-lines-128 'printf "first|x\nsecond\n" >&2; exit 128'
expect says-lines-128 3 '^CUE_POINT UNKNOWN - post_cue_point ended by status 128: first/x$' "$work/plugin"
stub says-much 'printf "post_cue_point-standin: " >&2; head -c 4000000 /dev/zero | tr "\\0" x >&2; exit 1'
out=$("$work/plugin" -v) || true
[ "${#out}" -le 66000 ] && [ "$(wc -l <<<"$out")" = 1 ] ||
  { echo "says-much: a status line of ${#out} bytes, $(wc -l <<<"$out") lines"; failed=1; }
echo "says-much: a status line of ${#out} bytes"
# Nothing of its own left behind in its temporary directory.
mkdir "$work/tmpdir"
TMPDIR=$work/tmpdir "$work/plugin" >/dev/null || true
[ -z "$(ls -A "$work/tmpdir")" ] || { echo "temporary: left $(ls -A "$work/tmpdir")"; failed=1; }
echo "temporary: nothing left"
# The tool it runs is the one its build installs, named in full: one found
# on its PATH could be another build's (/usr/bin's, for one in /opt/cue).
grep -Eqx 'TOOL=/[^ ]+/post_cue_point' "$plugin" ||
  { echo "installed-tool: the plugin runs $(sed -n 's/^TOOL=//p' "$plugin")"; failed=1; }
echo "installed-tool: $(sed -n 's/^TOOL=//p' "$plugin")"
# Each run a value of its own, which no other run's event can answer.
stub values "echo \"\$1\" >>'$work/values.log'"
"$work/plugin" >/dev/null && "$work/plugin" >/dev/null
# Host, the plugin's pid and the time: a run of a later plugin with the
# same pid still differs.
if [ "$(sort -u "$work/values.log" | wc -l)" != 2 ] ||
   grep -Evxq "check-$(uname -n)-[0-9]+-[0-9]{19}" "$work/values.log"; then
  echo "values: two runs gave: $(tr '\n' ' ' <"$work/values.log")"; failed=1
else
  echo "values: two runs, two values"
fi

# --- how it ends -------------------------------------------------------------
# A tool that ignores SIGTERM and writes its pid, then sleeps; the plugin,
# started in a process group of its own as a scheduler starts it.
stub stubborn "echo \$\$ >'$work/pid.tmp' && mv '$work/pid.tmp' '$work/pid'; trap '' TERM; exec sleep 60"
start_plugin() {  # start_plugin ARG...: in the background, once the tool runs
  rm -f "$work/pid"
  setsid "$work/plugin" "$@" >"$work/out" &
  plugin_pid=$!
  for _ in $(seq 200); do [ -e "$work/pid" ] && break; sleep 0.05; done
  tool_pid=$(cat "$work/pid")
}
gone_within() {  # gone_within NAME SECONDS PID...: all gone (not even zombies) in time
  local name=$1 bound=$2 pid left
  shift 2
  for _ in $(seq $((bound * 20))); do
    left=
    for pid in "$@"; do [ ! -e "/proc/$pid" ] || left+=" $pid"; done
    [ -z "$left" ] && break
    sleep 0.05
  done
  if [ -n "$left" ]; then
    echo "$name: still running after ${bound}s:$left"; ps -o pid,pgid,stat,args -p "${left# }" || true; failed=1
    kill -KILL $left 2>/dev/null || true
  else
    echo "$name: all gone within ${bound}s"
  fi
}
# At its timeout: SIGTERM, then SIGKILL one second later (at most 1 + 1 s,
# with room here for a loaded machine).
begun=$(date +%s%N)
expect ignores-sigterm 3 '^CUE_POINT UNKNOWN - plugin timed out after 1s; post_cue_point ignored SIGTERM and was killed 1s later$' \
  "$work/plugin" -t 1
took_ms=$((($(date +%s%N) - begun) / 1000000))
# The grace is a second: not less (the tool had its second), nor much more.
[ "$took_ms" -ge 1900 ] && [ "$took_ms" -lt 10000 ] || { echo "ignores-sigterm: took $took_ms ms"; failed=1; }
gone_within ignores-sigterm 5 "$(cat "$work/pid")"
# SIGTERM to the plugin, as a scheduler or an operator sends it.
start_plugin -t 60
kill -TERM "$plugin_pid"
status=0
wait "$plugin_pid" || status=$?
[ "$status" = 3 ] && grep -qx 'CUE_POINT UNKNOWN - plugin stopped by a signal' "$work/out" ||
  { echo "sigterm: status $status: $(cat "$work/out")"; failed=1; }
# It waited for the tool: a scheduler that sees it end may start the next.
[ ! -e "/proc/$tool_pid" ] || { echo "sigterm: the plugin ended before the tool it ran"; failed=1; }
gone_within sigterm 5 "$tool_pid"
# SIGKILL to its process group, as Nagios's workers do at their timeout.
start_plugin -t 60
kill -KILL -- "-$plugin_pid"
wait "$plugin_pid" 2>/dev/null || true
gone_within group-killed 5 "$tool_pid"

# --- BusyBox -----------------------------------------------------------------
# Its date has no %N; its timeout no --foreground, so coreutils' stands in
# for it, as the plugin's needs say.
if busybox=$(command -v busybox); then
  mkdir "$work/busybox"
  "$busybox" --install -s "$work/busybox"
  ln -sf "$(command -v timeout)" "$work/busybox/timeout"
  stub slow 'sleep 0.3'
  sed -i "s|^PATH=.*|PATH=$work/busybox|" "$work/plugin"
  expect busybox 0 "^CUE_POINT OK - cue event came back in (0\.[3-9]|[1-9]\.)[0-9]{2,3}s \| time=[0-9.]+s;;2;0;$" \
    "$busybox" sh "$work/plugin"
else
  echo "busybox: not installed here: skipped"
fi
exit "$failed"
