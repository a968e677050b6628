# One device's bus breaks: its warning goes to the queue, then it pages.
# While that page stands, a second device's bus breaks: its warning goes
# out all the same (a device's page holds back only its own), then its own
# page; each device pages once. Only their alerts fire (two of eight is no
# fleet outage); mended, each page resolves.
# shellcheck shell=bash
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

epoch=$(date +%s.%N)
mend_bus $first $second
t=$(wait_for "their alerts clearing once mended" nothing $((period * 6)))
echo "mended: every alert clears in $t s"
resolved_each "two devices failing" "$epoch" "$(instance $first)" "$(instance $second)"
