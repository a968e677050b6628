# Sourced: a minimal Debian root (debootstrap --variant=minbase) of a
# release, from the mirror this machine's apt uses, made once and cached as
# a tarball in ~/.cache/post_cue_point/.
#   minbase_tarball SUITE    prints the tarball's path, making it first if need be
#   apt_mirror               prints the archive mirror's URL, from apt's sources
#   apt_security_mirror      prints the security archive's, likewise
# The mirrors are this machine's own: a machine whose apt has none has
# nowhere to fetch from, and says so.
# shellcheck shell=bash
apt_uris() {  # every URI of apt's sources, one a line (deb822 first)
  {
    sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
    sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
  } | grep -v '^$' || true
}
apt_mirror() {
  local url
  url=$(apt_uris | grep -v security | head -n 1)
  [ -n "$url" ] || { echo "no Debian archive in apt's sources (/etc/apt/sources.list, /etc/apt/sources.list.d/)" >&2; return 1; }
  echo "$url"
}
apt_security_mirror() {
  local url
  url=$(apt_uris | grep security | head -n 1)
  [ -n "$url" ] || { echo "no Debian security archive in apt's sources (/etc/apt/sources.list, /etc/apt/sources.list.d/)" >&2; return 1; }
  echo "$url"
}
minbase_tarball() {
  local suite=$1 cache tarball work mirror
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/post_cue_point
  tarball=$cache/$suite-minbase.tgz
  if [ ! -s "$tarball" ]; then
    mkdir -p "$cache"
    work=$(mktemp -d)
    mirror=$(apt_mirror) || { rm -rf "$work"; return 1; }
    debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/log" 2>&1 ||
      { tail -n 20 "$work/log" >&2; rm -rf "$work"; return 1; }
    tar -C "$work/root" -czf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$work"
  fi
  echo "$tarball"
}
