# The prometheus user, who owns the metric directory's parent, plants a
# directory and links of its own there: the writer, as root, changes
# nothing outside the metric directory, and a boot still counts as good;
# the directory swapped for a link to itself in a loop: every check passes.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
# /var/lib/prometheus is the prometheus user's: it can put a directory of
# its own, and links to root's files, where the writer works as root.
give_parent_to_prometheus
attacks=(
  "a directory of its own, with links to root's files at the metric's name and at every post_cue_point.prom.<pid>"
  "a link to a directory of root's"
  "a link to itself, where the directory was"
)
for attack in "${attacks[@]}"; do
  inside runuser -u prometheus -- sh -c "mv $metric_dir /var/lib/prometheus/aside"
  case $attack in
    "a directory of its own"*)
      inside runuser -u prometheus -- sh -c "mkdir -m 0777 $metric_dir && cd $metric_dir &&
        ln -s /root/private/post_cue_point.prom post_cue_point.prom &&
        perl -e 'symlink(\"/root/private/x\$_\", \"post_cue_point.prom.\$_\") for 1..32768'" ;;
    "a link to a directory"*)
      inside runuser -u prometheus -- ln -s /var/lib/post-cue-point-other $metric_dir ;;
    "a link to itself"*)
      inside runuser -u prometheus -- ln -s node-exporter $metric_dir ;;
  esac
  before=$(listing)
  cursor=$(inside journalctl -n 1 --show-cursor -o cat | sed -n 's/^-- cursor: //p')
  [ -n "$cursor" ] || fail "journalctl gave no cursor"
  run_by_timer
  after=$(listing)
  [ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2 || true; fail "$attack: the writer changed what lies outside its directory"; }
  # journald files a line a moment after the unit has ended.
  for _ in $(seq 50); do
    # (systemd 252 finds nothing after a cursor when a field is matched too.)
    said=$(inside journalctl -o cat --no-pager --after-cursor "$cursor")
    grep -q "^health-metric: no metric written to $metric_dir: " <<<"$said" && break
    sleep 0.1
  done
  grep -q "^health-metric: no metric written to $metric_dir: " <<<"$said" ||
    { echo "$said" >&2; fail "$attack: the journal does not say why no metric was written"; }
  [ "$(inside systemctl show -P Result "$unit")" = success ] || fail "$attack: the check failed"
  echo "the prometheus user planted $attack: the check passed; nothing outside the metric directory changed; the journal says: $(grep '^health-metric' <<<"$said" | head -n 1 | sed 's/^health-metric: no metric written to [^:]*: //')"
  # Nor does it decide whether a boot counts as good.
  inside systemctl enable post-cue-point-boot-check.target >/dev/null 2>&1
  inside systemctl start boot-complete.target || fail "$attack: boot-complete.target was not reached"
  inside systemctl stop boot-complete.target post-cue-point-boot-check.target
  inside systemctl disable post-cue-point-boot-check.target >/dev/null 2>&1
  inside rm -rf "$metric_dir"
  inside mv /var/lib/prometheus/aside "$metric_dir"
done
run_by_timer
expect_metric "post_cue_point_up 1"
# The directory swapped for a link to itself and back, over and over, while
# the check runs: no run may fail for it.
inside rm -f /var/lib/prometheus/stop
inside runuser -u prometheus -- sh -c 'cd /var/lib/prometheus && while [ ! -e stop ]; do
  mv node-exporter ne.real && ln -s node-exporter node-exporter && rm node-exporter && mv ne.real node-exporter
done' &
swapper=$!
runs=20 failures=0
for _ in $(seq $runs); do
  # (Past systemd's start limit, five in ten seconds, it would refuse.)
  inside systemctl reset-failed "$unit"
  inside systemctl start "$unit" || failures=$((failures + 1))
done
inside runuser -u prometheus -- touch /var/lib/prometheus/stop
wait "$swapper" || true
inside rm -f /var/lib/prometheus/stop
inside test -d $metric_dir -a ! -L $metric_dir || fail "the swapping left no metric directory"
[ "$failures" = 0 ] || fail "$failures of $runs checks failed while the directory was swapped"
echo "the metric directory swapped for a link in a loop: $runs of $runs checks passed"
