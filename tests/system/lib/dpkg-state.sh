# Sourced by the checks that lay an overlay over this machine's root: a
# copy of its package state, taken while no dpkg is at work on it, for the
# overlay's own. The machine may be installing meanwhile (unattended
# upgrades): a copy taken halfway would say "dpkg was interrupted" in there.
# Needs fail().
# shellcheck shell=bash
copy_dpkg_state() {  # copy_dpkg_state LOWER DEST: LOWER's /var/lib/dpkg, whole, into DEST
  local said
  for _ in 1 2 3; do
    rm -rf "$2"
    cp -a "$1/var/lib/dpkg" "$2"
    said=$(dpkg --admindir="$2" --audit 2>&1 || true)
    [ -z "$said" ] && [ -z "$(ls -A "$2/updates" 2>/dev/null)" ] && return 0
    # apt waits for that root's dpkg lock, which its apt or dpkg holds
    # while at work; then the copy again.
    apt-get -o Dir::State::status="$1/var/lib/dpkg/status" -o DPkg::Lock::Timeout=900 -qq check >/dev/null 2>&1 || true
  done
  fail "the package state of $1 is not consistent, and no dpkg there is finishing it (dpkg --audit: ${said:-pending updates}): run dpkg --configure -a there"
}
