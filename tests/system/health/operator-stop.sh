# Stopped before it finishes, the check leaves the last result standing,
# and the journal says so.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
# Stopped before it finishes, the check leaves the last result standing.
run_by_timer
expect_metric "post_cue_point_up 1"
inside systemctl stop dbus.socket dbus.service
inside systemctl start --no-block "$unit"
for _ in $(seq 100); do
  [ "$(inside systemctl show -P ActiveState "$unit")" = activating ] && break
  sleep 0.05
done
sleep 0.5
# (A start queued meanwhile can cancel the stop's job: what counts is
# what the run and the journal say below.)
inside systemctl stop "$unit" 2>/dev/null || true
inside systemctl start dbus.socket dbus.service
expect_metric "post_cue_point_up 1"
journal_says "^health-metric: the check was stopped (SIGTERM) before it finished; the last result stands$" ||
  fail "the journal does not say the check was stopped"
echo "an operator's stop mid-run: result $(inside systemctl show -P Result "$unit"), the metric still post_cue_point_up 1; the journal says so"
