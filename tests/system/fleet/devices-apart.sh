# One device's bus breaks: its warning goes to the queue, then it pages.
# While that page stands, a second device's bus breaks: its warning goes
# out all the same (a device's page holds back only its own), then its own
# page; each device pages once. Only their alerts fire (two of eight is no
# fleet outage); mended, each page resolves.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
groups_forgotten
first=3 second=5
fault=$SECONDS
epoch=$(date +%s.%N)
break_bus $first
wanted=("EventSystemCheckFailing $(instance $first)" "EventSystemCheckFailed $(instance $first)")
t=$(wait_for "the alerts for device $first" expect_exactly $((period * 9)) "$fault")
alert_row "$(instance $first) EventSystemCheckFailed $t"
t=$(wait_sent "device $first failing: its warning" "queue firing $(instance $first) EventSystemCheckFailing" $((period * 3)) "$epoch")
page_row "one device failing|queue|$(instance $first)|$(count_sent "queue firing .*" "$epoch")|$t"
wait_pages "one device failing" "$epoch" $first
echo "the bus broken on device $first: its warning to the queue, then its page"

fault=$SECONDS
since=$(date +%s.%N)
break_bus $second
t=$(wait_sent "device $second failing while device $first pages: its warning" \
  "queue firing $(instance $second) EventSystemCheckFailing" $((period * 6)) "$since")
page_row "a second device failing|queue|$(instance $second)|$(count_sent "queue firing $(instance $second) .*" "$since")|$t"
wanted+=("EventSystemCheckFailing $(instance $second)" "EventSystemCheckFailed $(instance $second)")
t=$(wait_for "the alerts for devices $first and $second" expect_exactly $((period * 9)) "$fault")
alert_row "$(instance $second) EventSystemCheckFailed $t"
wait_pages "a second device failing" "$since" $second
paged_once "$epoch" $first $second
n=$(count_sent "on-call firing .*" "$epoch")
[ "$n" = 2 ] || { sent_since "$epoch" >&2; fail "two devices failing: $n pages, not one each"; }
echo "the bus broken on device $second while device $first pages: its warning to the queue, then its page; only theirs fire:"
firing | sed 's/^/  /'

# Cut off while it fails: its alerts keep its last run's result, none of
# its alerts resolves, and it pages no more (its unreachable page is held
# back behind its failed one). Back, it fails as before.
cut=$(date +%s.%N)
on_hub ip link set "dev$first" down
# (Three intervals on from its last run, that has not run either, which
# Alertmanager holds back behind its being unreachable.)
wanted+=("EventSystemCheckUnreachable $(instance $first)" "EventSystemCheckNotRun $(instance $first)")
t=$(wait_for "device $first cut off, still failing, and unreachable" expect_exactly $((period * 6)))
alert_row "$(instance $first) EventSystemCheckUnreachable $t"
# Long enough for a resolution or a second page to go out: the group's
# interval, twice.
sleep $((period * 2 + 2))
expect_exactly "$(firing || true)" || { firing >&2; fail "device $first cut off: its alerts changed"; }
n=$(count_sent "[a-z-]+ [a-z]+ $(instance $first) .*" "$cut")
[ "$n" = 0 ] || { sent_since "$cut" >&2; fail "device $first cut off while failing: $n notifications for it"; }
page_row "a failing device cut off|-|$(instance $first)|0|-"
on_hub ip link set "dev$first" up
wanted=("${wanted[@]:0:4}")
wait_for "device $first back, failing" expect_exactly $((period * 6)) >/dev/null
echo "device $first cut off while it fails: still failing, unreachable, nothing resolved, no second page"

epoch=$(date +%s.%N)
mend_bus $first $second
t=$(wait_for "their alerts clearing once mended" nothing $((period * 6)))
echo "mended: every alert clears in $t s"
resolved_each "two devices failing" "$epoch" "$(instance $first)" "$(instance $second)"
