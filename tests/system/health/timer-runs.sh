# Runs by the timer on the system bus, under a locale whose decimal
# separator is a comma: status 0, and node_exporter serves up 1 with the
# run's own end; each run's cue value its own ("health-" and the run's
# invocation), so that no run takes another's cue event for its own; with the bus stopped, status 1 within the start timeout,
# up 0, and the stand-in's reason in the journal.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
# What goes over the bus, from before the first run.
inside systemd-run --quiet --collect --unit=check-health-monitor -p StandardOutput=file:/var/tmp/monitor.log \
  dbus-monitor --system "type='signal',interface='post_cue_point.Event1'"
for _ in $(seq 100); do
  inside grep -q 'member=NameLost' /var/tmp/monitor.log 2>/dev/null && break
  sleep 0.1
done
run_by_timer
invocations=$(inside systemctl show -P InvocationID "$unit")
run_by_timer
invocations="$invocations $(inside systemctl show -P InvocationID "$unit")"
inside systemctl stop check-health-monitor
# The value each run sent: the dictionary's cuepoint, in hex.
sent=$(inside awk 'prev ~ /^ +dict entry\($/ && $0 ~ /^ +string "cuepoint"$/ { take = 1; prev = $0; next }
  take { gsub(/^ +string "|"$/, ""); print; take = 0 } { prev = $0 }' /var/tmp/monitor.log | sort -u |
  while read -r hex; do printf "$(sed 's/../\\x&/g' <<<"$hex")"; echo; done | sort | tr '\n' ' ')
wanted=$(for id in $invocations; do echo "health-$id"; done | sort | tr '\n' ' ')
[ "$sent" = "$wanted" ] || fail "two runs sent the cue values '$sent', not their own '$wanted'"
echo "two runs, each with a cue value of its own: $sent"
[ "$(inside systemctl show -P Result "$unit")" = success ] &&
  [ "$(inside systemctl show -P ExecMainStatus "$unit")" = 0 ] ||
  { inside journalctl -u "$unit" --no-pager >&2; fail "the check failed on the system bus"; }
user=$(inside systemctl show -P User "$unit")
echo "the timer's run: status 0 on the system bus (the stand-in's drop-in), as user $user"
expect_metric "post_cue_point_up 1" "post_cue_point_exit_status 0" "node_textfile_scrape_error 0"
metrics | grep -Eqx 'post_cue_point_duration_seconds [0-9]+\.[0-9]+(e[-+][0-9]+)?' ||
  fail "node_exporter serves no duration with a decimal point"
# The end is the run's own, as systemd has it, not the time of the writing.
end=$(inside systemctl show --timestamp=unix -P ExecMainExitTimestamp "$unit")
served_end=$(metrics | sed -n 's/^post_cue_point_last_run_timestamp_seconds //p')
awk -v e="${end#@}" -v s="$served_end" 'BEGIN { exit !(e != "" && s + 0 == e + 0) }' ||
  fail "the metric says the run ended at $served_end, systemd at ${end#@}"
metrics | sed 's/^/  node_exporter: /'

# With the bus gone: the stand-in's drop-in alone has it say why.
inside systemctl stop dbus.socket dbus.service
started=$(date +%s%N)
run_by_timer
took_ms=$((($(date +%s%N) - started) / 1000000))
limit_s=$(($(inside systemctl show -P TimeoutStartUSec "$unit" | sed 's/s$//')))
[ "$(inside systemctl show -P ExecMainStatus "$unit")" = 1 ] &&
  [ "$(inside systemctl show -P Result "$unit")" = exit-code ] ||
  fail "with the bus stopped: result $(inside systemctl show -P Result "$unit"), status $(inside systemctl show -P ExecMainStatus "$unit")"
[ "$took_ms" -lt $((limit_s * 1000)) ] || fail "with the bus stopped the run took $took_ms ms"
echo "with the system bus stopped: status 1 in $took_ms ms (TimeoutStartSec ${limit_s}s)"
journal_says "^health-metric: the check failed" || fail "the journal does not say that the check failed"
grep -q "post_cue_point-standin: cannot connect to the bus at unix:path=/run/dbus/system_bus_socket" <<<"$said" ||
  { echo "$said" >&2; fail "the journal has no diagnostic tagged post-cue-point-health"; }
grep -q "^health-metric: the check failed: result exit-code, exited 1, after " <<<"$said" ||
  { echo "$said" >&2; fail "the journal does not say that the check failed"; }
sed 's/^/  journalctl -t post-cue-point-health: /' <<<"$said"
expect_metric "post_cue_point_up 0" "post_cue_point_exit_status 1" "node_textfile_scrape_error 0"
metrics | sed 's/^/  node_exporter: /'
inside systemctl start dbus.socket dbus.service
