#!/usr/bin/env bash
# The monitoring plugin as a scheduler of the Nagios family reads it: one
# status line and the status, for each way a run can end. Its tool is the
# built one, or a stand-in script for ends the built one cannot be made to
# have (the loader missing a library, a hang).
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
expect() {  # expect NAME STATUS LINE-PATTERN COMMAND...
  local name=$1 want=$2 pattern=$3 out status=0
  shift 3
  out=$("$@") || status=$?
  if [ "$status" != "$want" ] || ! [[ $out =~ $pattern ]]; then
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

with_tool "$tool"
expect ok 0 '^CUE_POINT OK - cue event came back in [0-9]+\.[0-9]{3}s \| time=[0-9]+\.[0-9]{3}s;;2;0;$' \
  bash "$with_bus" sh -c "exec '$work/plugin' -b \"\$DBUS_SESSION_BUS_ADDRESS\""
expect critical 2 '^CUE_POINT CRITICAL - no cue event came back within the 2s deadline \| time=2\.[0-9]{3}s;;2;0;$' \
  "$work/plugin" --bus=unix:path=/nonexistent/bus
expect help 0 $'^check_post_cue_point [0-9.]+\n' "$work/plugin" --help
expect version 0 '^check_post_cue_point [0-9]+\.[0-9]+\.[0-9]+$' "$work/plugin" -V
expect unknown-argument 3 "^CUE_POINT UNKNOWN - unknown argument '-x'$" "$work/plugin" -x
expect bad-timeout 3 "^CUE_POINT UNKNOWN - the timeout must be a whole number of seconds above 0, not 'soon'$" \
  "$work/plugin" -t soon
stub missing-library 'echo "post_cue_point: error while loading shared libraries: libevent2.so: cannot open shared object file: No such file or directory" >&2; exit 127'
expect missing-library 3 '^CUE_POINT UNKNOWN - post_cue_point cannot start: .*libevent2\.so: cannot open shared object file' \
  "$work/plugin"
with_tool "$work/no-such-tool"
expect no-tool 3 '^CUE_POINT UNKNOWN - post_cue_point cannot start: ' "$work/plugin"
stub hangs 'exec sleep 30'
expect timeout 3 '^CUE_POINT UNKNOWN - plugin timed out after 1s$' "$work/plugin" -t 1
stub killed 'kill -SEGV $$'
expect killed 3 '^CUE_POINT UNKNOWN - post_cue_point ended with status 139' "$work/plugin"
exit "$failed"
