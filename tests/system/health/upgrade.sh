# Each release that shipped, oldest first, installed with its timer
# enabled, then these packages over it: the timer stays enabled and
# active. From the last, as an unattended upgrade goes, from a repository
# of these packages and nothing else: a device whose Icinga 2 agent runs
# the CheckCommand (that release's health package held it) keeps it. Each
# by dpkg -i too. Then these over themselves. Every other scenario starts where this one leaves
# the system.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
mapfile -t releases < <(inside ls /var/tmp/previous | sort -V)
[ ${#releases[@]} -gt 1 ] || fail "the releases to upgrade from: ${releases[*]:-none}"
inside sh -c "$make_nagios"
inside chown -R nagios:nagios /var/tmp/icinga2
agent_validates() { inside icinga2 daemon -C -c /var/tmp/icinga2/icinga2.conf >"$scratch/icinga2-C.log" 2>&1; }
# apt with these packages as its one repository, its lists its own.
inside sh -c 'cd /var/tmp/debs && dpkg-scanpackages . >Packages 2>/dev/null && mkdir -p /var/tmp/lists/partial &&
  echo "deb [trusted=yes] file:/var/tmp/debs ./" >/var/tmp/debs.list'
ours_only=(-o Dir::Etc::SourceList=/var/tmp/debs.list -o Dir::Etc::SourceParts=/nonexistent
           -o Dir::State::Lists=/var/tmp/lists -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
for release in "${releases[@]}"; do
  # shellcheck disable=SC2016 # for the shell in there
  inside sh -c 'set -- $(dpkg-query -W -f="\${db:Status-Abbrev} \${Package}\n" "post-cue-point*" 2>/dev/null |
      awk "\$1 ~ /^[ihr]/ { print \$2 }")
    [ $# = 0 ] || DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$@" >/dev/null 2>&1' ||
    fail "apt-get purge of the project's packages failed"
  # shellcheck disable=SC2046 # a path a word
  apt_install $(inside sh -c "ls /var/tmp/previous/$release/*.deb")
  inside systemctl enable --now $timer >/dev/null 2>&1
  show_state "$release installed, timer enabled"
  expect_timer enabled active
  if [ "$release" = "${releases[-1]}" ]; then
    agent_validates || { tail -n 20 "$scratch/icinga2-C.log" >&2; fail "$release: its CheckCommand does not validate"; }
    inside apt-get "${ours_only[@]}" update -qq >"$scratch/apt.log" 2>&1 &&
      inside env DEBIAN_FRONTEND=noninteractive apt-get "${ours_only[@]}" dist-upgrade -y -qq >"$scratch/apt.log" 2>&1 ||
      { cat "$scratch/apt.log" >&2; fail "apt-get dist-upgrade from $release failed"; }
    show_state "upgraded from $release to $version by apt-get dist-upgrade"
    agent_validates || { tail -n 20 "$scratch/icinga2-C.log" >&2; fail "upgraded from $release, the agent's configuration no longer validates"; }
    echo "an Icinga 2 agent's configuration on the CheckCommand validates before and after the upgrade from $release"
  else
    apt_install "${debs[@]}"
    show_state "upgraded from $release to $version"
  fi
  expect_timer enabled active
done
[ "$(inside dpkg-query -W -f='${Version}' post-cue-point-monitoring 2>/dev/null)" = "$version" ] ||
  fail "upgraded, post-cue-point-monitoring is not installed at $version"
# And each by dpkg alone, these packages given at once, as an image's or a
# site's own tooling upgrades: the CheckCommand moves without a conflict.
for release in "${releases[@]}"; do
  # shellcheck disable=SC2016 # for the shell in there
  inside sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq $(dpkg-query -W -f="\${Package}\n" "post-cue-point*" 2>/dev/null) >/dev/null 2>&1' ||
    fail "apt-get purge of the project's packages failed"
  # shellcheck disable=SC2046 # a path a word
  apt_install $(inside sh -c "ls /var/tmp/previous/$release/*.deb")
  inside systemctl enable --now $timer >/dev/null 2>&1
  inside dpkg -i "${debs[@]}" >/dev/null 2>"$scratch/dpkg.log" ||
    { cat "$scratch/dpkg.log" >&2; fail "dpkg -i over $release failed"; }
  show_state "upgraded from $release to $version by dpkg -i"
  expect_timer enabled active
  agent_validates || { tail -n 20 "$scratch/icinga2-C.log" >&2; fail "upgraded from $release by dpkg, the agent's configuration does not validate"; }
done
echo "by dpkg -i from ${releases[*]}: the timer enabled and active, the agent's configuration validates"
inside dpkg -i "${debs[@]}" >/dev/null 2>"$scratch/dpkg.log" ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i of the same version failed"; }
show_state "$version reinstalled over itself"
expect_timer enabled active
expect_running
