# One device's metric vanishes (its timer stopped, its file removed): its
# absence alert fires, and no other; its timer started again, it clears.
# Once its warning is out, the Alertmanager member that sent it is stopped:
# the other two send its resolution, once, and the member started again
# sends nothing more.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
gone=$devices
fault=$SECONDS
epoch=$(date +%s.%N)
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
t=$(wait_sent "device $gone's metric gone: its warning" "queue firing $(instance "$gone") EventSystemCheckMissing" $((period * 3)) "$epoch")
page_row "a device's metric gone|queue|$(instance "$gone")|1|$t"
sender=$(first_member)
[ -n "$sender" ] || fail "no Alertmanager member is first among its peers"
stop "alertmanager-$sender"
echo "Alertmanager member $sender, which sent the warning, stopped"
mended=$(date +%s.%N)
on "$gone" systemctl start post-cue-point-health.timer
t=$(wait_for "device $gone's absence alert clearing" nothing $((period * 6)))
echo "its timer started again: the alert clears in $t s"
t=$(wait_sent "device $gone's metric back: its warning resolved" "queue resolved $(instance "$gone") -" $((period * 6)) "$mended")
page_row "a device's metric gone, fixed (member $sender stopped)|queue, resolved|$(instance "$gone")|1|$t"
start_alertmanager "$sender"
for _ in $(seq 300); do [ "$(cluster_size "$sender")" = 3 ] && break; sleep 0.2; done
[ "$(cluster_size "$sender")" = 3 ] || fail "Alertmanager member $sender, started again, does not rejoin"
# Twice the group's interval: what it would send again is out by then.
sleep $((period * 2 + 2))
n=$(count_sent "[a-z-]+ [a-z]+ $(instance "$gone") .*" "$epoch")
[ "$n" = 2 ] || { sent_since "$epoch" >&2; fail "device $gone's metric gone and back: $n notifications, not a warning and its resolution"; }
echo "Alertmanager member $sender started again: nothing more sent"
