# Runs that end as the next begins, or are killed, or whose writer is
# slower than the next run: each is written, in order, with its own result
# and end; the writer run by hand, or a failed unit reset, writes nothing.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
# Every run that ends is written with its own result and end, in order,
# whatever the timing; nothing else writes.
wait_settled() {
  for _ in $(seq 600); do settled && return 0; sleep 0.1; done
  fail "the check's runs did not end within 60 s"
}
wait_substate() {  # wait_substate STATE: the unit's run has reached it
  for _ in $(seq 600); do
    [ "$(inside systemctl show -P SubState "$unit")" = "$1" ] && return 0
    sleep 0.05
  done
  fail "the check never reached $1 (it is $(inside systemctl show -P SubState "$unit"))"
}
expect_last_run() {  # expect_last_run UP STATUS: the metric is the run that ended last
  local end served
  expect_metric "post_cue_point_up $1" "post_cue_point_exit_status $2"
  end=$(inside systemctl show --timestamp=unix -P ExecMainExitTimestamp "$unit")
  served=$(metrics | sed -n 's/^post_cue_point_last_run_timestamp_seconds //p')
  awk -v e="${end#@}" -v s="$served" 'BEGIN { exit !(e != "" && s + 0 == e + 0) }' ||
    fail "the metric says the last run ended at $served, systemd at ${end#@}"
}
# The timer's runs kept out of the way meanwhile.
inside systemctl stop $timer
# A passing run, the next started as it ends and killed moments later.
inside systemctl reset-failed "$unit"
inside systemctl start "$unit"
inside systemctl start --no-block "$unit"
wait_substate start
sleep 0.05
inside systemctl kill --kill-who=main -s KILL "$unit"
wait_settled
[ "$(inside systemctl show -P Result "$unit")" = signal ] || fail "the killed run's result is $(inside systemctl show -P Result "$unit")"
expect_last_run 0 -1
echo "a run started as the last ended, then killed: result signal, the metric up 0, exit status -1, its own end"
# A writer slower than the runs behind it: a start asked for while it
# writes begins no run (the run that is ending is still its unit's start),
# and the next run begins only once it has written.
inside mkdir -p /run/systemd/system/$unit.d
printf '[Service]\nExecStopPost=\nExecStopPost=/bin/sleep 1\nExecStopPost=-!/usr/libexec/post-cue-point/health-metric %%n\n' |
  inside tee /run/systemd/system/$unit.d/slow-writer.conf >/dev/null
inside systemctl daemon-reload
for order in "pass fail" "fail pass"; do
  read -r first second <<<"$order"
  bus() { if [ "$1" = pass ]; then inside systemctl start dbus.socket; else inside systemctl stop dbus.socket dbus.service; fi; }
  inside systemctl reset-failed "$unit"
  bus "$first"
  inside systemctl start --no-block "$unit"
  wait_substate stop-post
  first_run=$(inside systemctl show -P InvocationID "$unit")
  bus "$second"
  inside systemctl start --no-block "$unit"
  wait_settled
  [ "$(inside systemctl show -P InvocationID "$unit")" = "$first_run" ] || fail "a run began while the last one's writer ran"
  if [ "$first" = pass ]; then expect_last_run 1 0; else expect_last_run 0 1; fi
  inside systemctl start --no-block "$unit"
  # While the second run's tool runs, the metric is the first's, whole.
  wait_substate start
  if [ "$first" = pass ]; then expect_metric "post_cue_point_up 1" "post_cue_point_exit_status 0"
  else expect_metric "post_cue_point_up 0" "post_cue_point_exit_status 1"; fi
  wait_settled
  if [ "$second" = pass ]; then expect_last_run 1 0; else expect_last_run 0 1; fi
  echo "$first with a slow writer, then $second: a start asked for meanwhile began no run; the first written before the second began, the second last"
done
inside systemctl start dbus.socket
inside rm -r /run/systemd/system/$unit.d
inside systemctl daemon-reload
# No run to report: after a failed run, the unit reset and the writer
# run by hand, even with a result in its environment, write nothing.
inside systemctl stop dbus.socket dbus.service
inside systemctl start "$unit" 2>/dev/null || true
inside systemctl start dbus.socket
wait_settled
expect_last_run 0 1
inside systemctl reset-failed "$unit"
before=$(inside cat "$metric_dir/post_cue_point.prom")
said=$(inside env SERVICE_RESULT=success EXIT_CODE=exited EXIT_STATUS=0 INVOCATION_ID=0123456789abcdef0123456789abcdef \
  /usr/libexec/post-cue-point/health-metric "$unit" 2>&1) || fail "the writer by hand failed"
[ "$said" = "health-metric: no run of $unit is ending here: nothing to report (it runs as that unit's ExecStopPost=, or as its OnFailure= unit)" ] ||
  fail "the writer by hand said: $said"
[ "$(inside cat "$metric_dir/post_cue_point.prom")" = "$before" ] || fail "the metric changed with no run that ended"
echo "a failed run, the unit reset, then the writer run by hand: the metric still up 0; the writer says: ${said#health-metric: }"
inside systemctl start $timer
