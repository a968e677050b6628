# The check's user deleted: the run that could not happen is up 0, exit
# status 217, and the journal says why; the user back, up 1 again.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
# A run that cannot happen says so: up 0, and why, in the journal.
inside userdel post-cue-point
run_by_timer
expect_metric "post_cue_point_up 0" "post_cue_point_exit_status 217"
journal_says "^health-metric: the check could not run: its user post-cue-point does not exist (status 217/USER)$" ||
  fail "the journal does not say that the check's user is missing"
echo "the check's user deleted: post_cue_point_up 0, exit status 217; the journal says: $(grep '^health-metric: the check could not' <<<"$said" | tail -n 1)"
inside systemd-sysusers >/dev/null 2>&1
run_by_timer
expect_metric "post_cue_point_up 1"
