# Sourced: a minimal Debian root (debootstrap --variant=minbase) of a
# release, from the mirror this machine's apt uses, made once and cached as
# a tarball in ~/.cache/post_cue_point/.
#   minbase_tarball SUITE    prints the tarball's path, making it first if need be
#   apt_mirror               prints the mirror's URL
apt_mirror() {
  local url
  url=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | grep -v security | head -n 1)
  [ -n "$url" ] || url=$(sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) .*/\2/p' /etc/apt/sources.list 2>/dev/null |
                         grep -v security | head -n 1)
  echo "${url:-http://deb.debian.org/debian}"
}
minbase_tarball() {
  local suite=$1 cache tarball work
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/post_cue_point
  tarball=$cache/$suite-minbase.tgz
  if [ ! -s "$tarball" ]; then
    mkdir -p "$cache"
    work=$(mktemp -d)
    debootstrap --variant=minbase "$suite" "$work/root" "$(apt_mirror)" >"$work/log" 2>&1 ||
      { tail -n 20 "$work/log" >&2; rm -rf "$work"; return 1; }
    tar -C "$work/root" -czf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$work"
  fi
  echo "$tarball"
}
