# One device's metric vanishes (its timer stopped, its file removed): its
# absence alert fires, and no other; its timer started again, it clears.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
gone=$devices
fault=$SECONDS
# A run under way would write its metric again as it ends: the timer
# stopped, then any run (stopping waits for its writer), then the file.
on "$gone" systemctl stop post-cue-point-health.timer
on "$gone" systemctl stop post-cue-point-health.service post-cue-point-health-metric.service
on "$gone" rm -f /var/lib/prometheus/node-exporter/post_cue_point.prom
# shellcheck disable=SC2034 # read by expect_exactly (tests/system/lib/fleet.sh)
wanted=("EventSystemCheckMissing $(instance "$gone")")
t=$(wait_for "the absence alert for device $gone" expect_exactly $((period * 9)) "$fault")
alert_row "$(instance "$gone") EventSystemCheckMissing $t"
echo "device $gone's metric removed: its absence alert fires, and no other"
on "$gone" systemctl start post-cue-point-health.timer
t=$(wait_for "device $gone's absence alert clearing" nothing $((period * 6)))
echo "its timer started again: the alert clears in $t s"
