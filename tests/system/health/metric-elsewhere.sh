# The metric in another directory, with the guide's drop-in for both
# units; with 0.2.0's, for the writer's unit alone, every run says the two
# differ.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
dropin=$(awk '/^    \[Service\]$/ { block = ""; inside = 1 }
              inside && /^$/ { if (block ~ /POST_CUE_POINT_METRIC_DIR/) { printf "%s", block; exit } inside = 0 }
              inside { block = block substr($0, 5) "\n" }' docs/health-check/README.md)
other=$(sed -n 's/^Environment=POST_CUE_POINT_METRIC_DIR=//p' <<<"$dropin")
[ -n "$other" ] || fail "the guide has no drop-in for another metric directory"
shared=/etc/systemd/system/post-cue-point-.service.d
grep -qF "$shared/metric-dir.conf" docs/health-check/README.md || fail "the guide names no drop-in at $shared"
inside install -d -m 0755 "$other"
# As 0.2.0's guide had it, for the writer's unit alone: every run says so.
inside mkdir -p /etc/systemd/system/$metric_unit.d
inside tee /etc/systemd/system/$metric_unit.d/elsewhere.conf <<<"$dropin" >/dev/null
inside systemctl daemon-reload
run_by_timer
journal_says "^health-metric: $metric_unit writes to $other, this writer to $metric_dir: give both units the same POST_CUE_POINT_METRIC_DIR " ||
  fail "a drop-in for the writer's unit alone: the journal does not say that the check writes elsewhere"
echo "0.2.0's drop-in, for the writer's unit alone: the journal says: $(grep '^health-metric: .* writes to ' <<<"$said" | tail -n 1 | cut -c1-100)..."
inside rm -r /etc/systemd/system/$metric_unit.d
# As the guide has it now: one drop-in for both.
inside mkdir -p $shared
inside tee $shared/metric-dir.conf <<<"$dropin" >/dev/null
inside systemctl daemon-reload
for u in $unit $metric_unit; do
  inside systemctl show -P Environment $u | grep -q "POST_CUE_POINT_METRIC_DIR=$other" ||
    fail "the guide's drop-in does not reach $u"
done
differ() { inside journalctl --sync; journal | grep -c '^health-metric: .* writes to .*, this writer to ' || true; }
before=$(differ)
run_by_timer
inside grep -qx "post_cue_point_up 1" "$other/post_cue_point.prom" ||
  { journal | tail -n 5 >&2; inside systemctl status dbus.socket dbus.service --no-pager >&2 || true
    fail "the guide's drop-in wrote no metric to $other"; }
[ "$(differ)" = "$before" ] || fail "the guide's drop-in: the journal says the units differ"
echo "the guide's drop-in, for both units: the metric written to $other"
# Removed, the check takes that metric with it, not only the default
# directory's: node_exporter then serves no last result for a check gone.
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq post-cue-point-health >/dev/null 2>&1 ||
  fail "apt-get remove post-cue-point-health failed"
inside sh -c "! ls -A '$other' | grep -q ." || fail "removed, the check left in $other: $(inside ls -A "$other")"
echo "removed: the metric in $other gone with the check"
inside rm -r $shared "$other"
inside systemctl daemon-reload
