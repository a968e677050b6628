# Removed: the timer stopped, no failed unit, the metric gone. Purged, also
# through a planted link: a killed writer's file gone, nothing outside the
# metric directory removed, the user kept. Installed again: the same uid.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
give_parent_to_prometheus
# The last check failed, so its unit is: removing the package leaves none.
inside systemctl stop dbus.socket dbus.service
run_by_timer
inside systemctl start dbus.socket dbus.service
show_state "before removal, the last check failed"
uid=$(inside id -u post-cue-point)
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq post-cue-point-health >/dev/null 2>&1 ||
  fail "apt-get remove failed"
show_state "post-cue-point-health removed"
[ "$(inside systemctl show -P ActiveState $timer)" = inactive ] || fail "the timer is still active"
# A removed check reports nothing, not its last result.
! inside test -e $metric_dir/post_cue_point.prom || fail "removed, the check's last metric is still there"
[ -z "$(metrics | grep '^post_cue_point_' || true)" ] || fail "removed, node_exporter still serves the check's metric"
expect_running
# Purge through a planted link: nothing outside the metric directory goes.
inside runuser -u prometheus -- mv $metric_dir /var/lib/prometheus/aside
inside runuser -u prometheus -- ln -s /var/lib/post-cue-point-other $metric_dir
inside sh -c 'touch /var/lib/post-cue-point-other/post_cue_point.prom /var/lib/post-cue-point-other/post_cue_point.prom.Aa1Bb2'
before=$(listing; inside ls -A /var/lib/post-cue-point-other)
inside env DPKG_MAINTSCRIPT_PACKAGE=post-cue-point-health DPKG_MAINTSCRIPT_NAME=postrm \
  /var/lib/dpkg/info/post-cue-point-health.postrm purge
[ "$before" = "$(listing; inside ls -A /var/lib/post-cue-point-other)" ] ||
  fail "purge through a planted link removed what lies outside the metric directory"
echo "purge through a link planted where the metric directory was: nothing outside it removed"
inside rm "$metric_dir"
inside mv /var/lib/prometheus/aside $metric_dir
# And what a killed writer left goes with the metric.
inside touch $metric_dir/post_cue_point.prom.Zz9Yy8
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq post-cue-point-health >/dev/null 2>&1 ||
  fail "apt-get purge failed"
[ -z "$(inside ls -A $metric_dir | grep '^post_cue_point' || true)" ] ||
  fail "purge left $(inside ls -A $metric_dir | grep '^post_cue_point' | tr '\n' ' ')"
show_state "post-cue-point-health purged"
! inside test -e $metric_dir/post_cue_point.prom || fail "the metric is still there after purge"
[ -z "$(metrics | grep '^post_cue_point_' || true)" ] || fail "node_exporter still serves the metric"
[ "$(inside id -u post-cue-point)" = "$uid" ] || fail "purge took the system user"
expect_running
apt_install /var/tmp/debs/post-cue-point-health_"$version"_all.deb
show_state "post-cue-point-health installed again"
expect_timer disabled inactive
[ "$(inside id -u post-cue-point)" = "$uid" ] || fail "the user's uid changed from $uid"
echo "the system user post-cue-point kept uid $uid through purge and reinstall"
