# The last release installed and its timer enabled, then these packages
# over it, then again over themselves: the timer stays enabled and active.
# Every other scenario starts where this one leaves the system.
# shellcheck shell=bash
previous_debs=("$scratch"/upper/var/tmp/debs/previous/*.deb)
previous_version=$(dpkg-deb -f "${previous_debs[0]}" Version)
apt_install "${previous_debs[@]/#$scratch\/upper/}"
inside systemctl enable --now $timer >/dev/null 2>&1
show_state "$previous_version installed, timer enabled"
expect_timer enabled active
apt_install "${debs[@]}"
show_state "upgraded to $version"
expect_timer enabled active
inside dpkg -i "${debs[@]}" >/dev/null 2>"$scratch/dpkg.log" ||
  { cat "$scratch/dpkg.log" >&2; fail "dpkg -i of the same version failed"; }
show_state "$version reinstalled over itself"
expect_timer enabled active
expect_running
