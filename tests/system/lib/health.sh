# Sourced by scripts/check-health and its scenarios (tests/system/health/), once
# systemd has booted (tests/system/lib/boot-systemd.sh): the check's names, apt
# in there, what node_exporter serves, the state an operator looks at, the
# check's runs by its timer and what the journal says of them. Needs fail(),
# inside() and $version.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health
unit=post-cue-point-health.service
timer=post-cue-point-health.timer
metric_dir=/var/lib/prometheus/node-exporter
metric_unit=post-cue-point-health-metric.service
# shellcheck disable=SC2034 # the scenarios'
debs=(/var/tmp/debs/post-cue-point_"$version"_amd64.deb /var/tmp/debs/post-cue-point-health_"$version"_all.deb
      /var/tmp/debs/post-cue-point-standin_"$version"_amd64.deb /var/tmp/debs/post-cue-point-monitoring_"$version"_all.deb)
apt_install() {
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" \
    >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; fail "apt-get install $* failed"; }
}
metrics() { inside curl -fsS http://127.0.0.1:9100/metrics | grep -E '^(post_cue_point_|node_textfile_scrape_error)' || true; }
# What an operator looks at after each step of the package's life.
show_state() {  # show_state STEP
  local failed
  failed=$(inside systemctl --failed --plain --no-legend | awk '{print $1}' | tr '\n' ' ')
  echo "$1: timer $(inside systemctl show -P UnitFileState $timer)/$(inside systemctl show -P ActiveState $timer)," \
    "failed units: [${failed% }], system $(inside systemctl is-system-running || true)"
  metrics | grep '^post_cue_point_up' | sed 's/^/  node_exporter: /' || true
}
expect_timer() {  # expect_timer UNIT-FILE-STATE ACTIVE-STATE
  local file active
  file=$(inside systemctl show -P UnitFileState $timer)
  active=$(inside systemctl show -P ActiveState $timer)
  [ "$file/$active" = "$1/$2" ] || fail "the timer is $file/$active, not $1/$2"
}
expect_running() {
  local now
  now=$(inside systemctl is-system-running || true)
  [ "$now" = running ] || { inside systemctl --failed --no-pager >&2; fail "the system is $now, not running"; }
}

ended() {  # ended UNIT: when its last run ended, once it is not running
  [[ $(inside systemctl show -P ActiveState "$1") == @(inactive|failed) ]] &&
    inside systemctl show -P ExecMainExitTimestampMonotonic "$1"
}
# The check's last run has ended, and with it its writer, and the writer's
# unit that a failed run starts.
settled() {
  [[ $(inside systemctl show -P ActiveState "$unit") == @(inactive|failed) ]] &&
    [[ $(inside systemctl show -P ActiveState "$metric_unit") == @(inactive|failed) ]] &&
    [ -z "$(inside systemctl list-jobs --no-legend "$unit" "$metric_unit")" ]
}
run_by_timer() {  # the run this starts, written once it has ended
  local since='' now started t0
  # Any run already under way first.
  for _ in $(seq 600); do
    since=$(ended "$unit" || true)
    [ -n "$since" ] && settled && break
    sleep 0.1
  done
  [ -n "$since" ] || fail "a run of the check did not end within 60 s"
  inside systemctl restart $timer
  # Its run starts a second after the timer (OnActiveSec=1s); one that a
  # start queued earlier would begin at once.
  t0=$(inside systemctl show -P ActiveEnterTimestampMonotonic $timer)
  for _ in $(seq 600); do
    now=$(ended "$unit" || true)
    started=$(inside systemctl show -P ExecMainStartTimestampMonotonic "$unit")
    [ -n "$now" ] && [ "$started" -ge $((t0 + 900000)) ] && [ "$now" -gt "$started" ] && settled && break
    sleep 0.1
  done
  [ -n "$now" ] && [ "$started" -ge $((t0 + 900000)) ] && [ "$now" -gt "$started" ] ||
    fail "the timer started no run within 60 s"
}
expect_metric() {  # expect_metric LINE...
  local served
  served=$(metrics)
  for line in "$@"; do
    grep -qxF "$line" <<<"$served" || {
      echo "$served" >&2
      inside journalctl -u "$unit" -n 20 --no-pager >&2
      fail "node_exporter does not serve '$line'"
    }
  done
}
journal() { inside journalctl -t post-cue-point-health -o cat --no-pager; }
journal_says() {  # journal_says PATTERN: journald files a line a moment after the unit has ended
  for _ in $(seq 50); do
    said=$(journal)
    grep -q "$1" <<<"$said" && return 0
    sleep 0.1
  done
  echo "$said" >&2
  return 1
}

# Root's files that a planted link could aim the writer at, and
# /var/lib/prometheus the prometheus user's, as Debian's prometheus makes
# it: that user may then put what it likes where the metric directory is.
listing() { inside sh -c 'cd / && ls -ln root/private var/lib/post-cue-point-other /var/lib/prometheus | sed "/^total/d"; \
  stat -c "%n %a %u %s %Y" root/private/post_cue_point.prom'; }
give_parent_to_prometheus() {
  inside install -d -m 0700 /root/private
  inside sh -c 'echo secret >/root/private/post_cue_point.prom && chmod 0600 /root/private/post_cue_point.prom'
  inside install -d -m 0755 /var/lib/post-cue-point-other
  inside chown prometheus: /var/lib/prometheus
  # Made anew in the overlay's upper layer, which alone lets a directory be
  # renamed (overlayfs answers EXDEV for one from the lower layer).
  inside sh -c "cp -a $metric_dir /tmp/metrics && rm -rf $metric_dir && mkdir -m 0755 $metric_dir &&
    cp -a /tmp/metrics/. $metric_dir/ && rm -rf /tmp/metrics"
}
