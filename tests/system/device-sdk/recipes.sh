# The example Buildroot package and Yocto recipe against what the tree
# installs (from the Yocto SDK's build: its scenario runs first) and
# against the release they name, built here from its own commit; and the
# rules of each build system that apply to their lines.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-device-sdk and tests/system/lib/device-sdk.sh
# The example Yocto recipe: every file the two components install is in
# exactly one of its packages, as Yocto's installed-vs-shipped check
# demands, and each of its patterns names a file that is there. Its
# variables as Yocto sets them without usrmerge; the units' directory is
# the sysroot's systemd.pc's, as the install's was.
# The recipes name a release, the newest, which may lie behind the tree's
# version: the one recipe's, and Buildroot's the same.
mapfile -t recipes < <(compgen -G 'contrib/yocto/post-cue-point_*.bb')
[ ${#recipes[@]} = 1 ] || fail "not one Yocto recipe: ${recipes[*]:-none}"
recipe=${recipes[0]}
version=${recipe#contrib/yocto/post-cue-point_}
version=${version%.bb}
tree=$(sed -n 's/^project(post_cue_point VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
printf '%s\n' "$version" "$tree" | sort -CV || fail "the Yocto recipe names $version, beyond the tree's $tree"
grep -qx "POST_CUE_POINT_VERSION = $version" contrib/buildroot/post-cue-point/post-cue-point.mk ||
  fail "the Buildroot package is not at version $version, the Yocto recipe's"
# And what the plugin and the health components need on the device, as
# Buildroot must provide it: coreutils for the plugin's timeout --foreground
# (BusyBox's has none), and the user the units run as, which no sysusers
# runs to make on a Buildroot image without it.
br=contrib/buildroot/post-cue-point
if grep -q 'timeout --foreground' "$work/image-plugin/usr/lib/nagios/plugins/check_post_cue_point"; then
  awk '/^config BR2_PACKAGE_POST_CUE_POINT_PLUGIN$/ { on = 1; next } /^(config|endif)/ { on = 0 }
       on && /^[[:space:]]*select BR2_PACKAGE_COREUTILS([[:space:]]|$)/ { found = 1 } END { exit !found }' "$br/Config.in" ||
    fail "Buildroot: the plugin's option does not select coreutils, which the plugin needs"
fi
user=$( (cat "$work"/image-health/{usr/,}lib/sysusers.d/post-cue-point-health.conf 2>/dev/null || true) | awk '$1 == "u" { print $2 }')
[ -n "$user" ] && grep -qx "User=$user" "$work/image-health/lib/systemd/system/post-cue-point-health.service" ||
  fail "the health component declares no user its service runs as"
sed -n '/^define POST_CUE_POINT_USERS$/,/^endef$/p' "$br/post-cue-point.mk" | grep -Eq "^[[:space:]]+$user -1 $user -1 " ||
  fail "Buildroot: POST_CUE_POINT_USERS does not make the user $user the service runs as"
echo "  the Buildroot package: version $version, coreutils for the plugin, the user $user"
# Images made with systemctl preset-all: Buildroot's, which ships no preset
# of its own, so that every unit none names is enabled, and Yocto's, whose
# poky has 99-default.preset disable all. Laid out as each recipe installs
# (the tool, the plugin and the health check's components), the check stays disabled
# on both; without its own preset, Buildroot's would enable it.
preset_all() {  # preset_all LAYOUT [without]: what preset-all enables of the check's, on such a root
  local root=$work/preset-$1
  rm -rf "$root" && mkdir -p "$root/etc/systemd/system"
  cp -a "$work/image-default/." "$work/image-plugin/." "$work/image-health/." "$root/"
  [ "${2:-}" != without ] || rm -f "$root"/{usr/,}lib/systemd/system-preset/*post-cue-point*
  if [ "$1" = yocto ]; then
    mkdir -p "$root/lib/systemd/system-preset"
    echo 'disable *' >"$root/lib/systemd/system-preset/99-default.preset"
  fi
  systemctl --root="$root" preset-all >/dev/null 2>&1 || fail "systemctl preset-all failed on a $1 root"
  (cd "$root/etc/systemd/system" && find . -name 'post-cue-point*' | sed 's|^\./||' | sort | tr '\n' ' ')
}
without=$(preset_all buildroot without)
[[ $without == *post-cue-point-health.timer* ]] ||
  fail "preset-all on a Buildroot root without the check's preset enables '$without': the case proves nothing"
for layout in buildroot yocto; do
  enabled=$(preset_all $layout)
  [ -z "$enabled" ] || fail "preset-all on a root laid out as the $layout recipe installs enables: $enabled"
done
echo "  systemctl preset-all, on a root as Buildroot's and as Yocto's recipe install: nothing of the check's enabled (without its preset, Buildroot's: $without)"
recipe_ships_exactly() {  # WHAT IMAGE...: every file installed in the images is in one package
  local installed patterns file owners package list pattern
  installed=$(for image in "${@:2}"; do (cd "$image" && find . -type f); done | sed 's|^\.||' | sort -u)
  patterns=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$recipe" |
    sed -n 's/^FILES:\([^ ]*\) +\{0,1\}= "\(.*\)"$/\1 \2/p' |
    sed -e 's|${PN}|post-cue-point|g; s|${bindir}|/usr/bin|g; s|${mandir}|/usr/share/man|g; s|${libexecdir}|/usr/libexec|g' \
        -e 's|${sysconfdir}|/etc|g; s|${datadir}|/usr/share|g; s|${docdir}|/usr/share/doc|g' \
        -e 's|${nonarch_libdir}|/usr/lib|g; s|${systemd_system_unitdir}|/lib/systemd/system|g; s|${systemd_unitdir}|/lib/systemd|g')
  ! grep -q '\${' <<<"$patterns" || fail "Yocto recipe: a variable this check does not know: $(grep '\${[a-z]' <<<"$patterns")"
  for file in $installed; do
    owners=$(while read -r package list; do
      for pattern in $list; do
        # shellcheck disable=SC2053 # the pattern is a glob
        if [[ $file == $pattern || $file == $pattern/* ]]; then echo "$package"; fi
      done
    done <<<"$patterns" | sort -u)
    [ "$(wc -w <<<"$owners")" = 1 ] ||
      fail "Yocto recipe, $1: $file is in ${owners:-no package}$( [ -z "$owners" ] || echo ': more than one')"
  done
  while read -r package list; do
    for pattern in $list; do
      grep -qE "^${pattern//./\\.}(/|\$)" <<<"$installed" || fail "Yocto recipe, $1: $package names $pattern, which nothing installs"
    done
  done <<<"$patterns"
  echo "  the Yocto recipe ships every file $1 installs, each in one package: $(awk '{print $1 ": " NF - 1 " patterns"}' <<<"$patterns" | tr '\n' ' ')"
}
# The recipes name a release; what this tree installs beyond it goes
# into the next release's recipe, and is listed here.
unshipped=$(for image in "$work"/image-{default,plugin,health,monitoring}; do (cd "$image" && find . -type f); done |
  sed 's|^\.||' | sort -u | while read -r file; do
    patterns=$(sed -e ':a' -e '/\\$/N; s/\\\n//; ta' "$recipe" | sed -n 's/^FILES:[^ ]* +\{0,1\}= "\(.*\)"$/\1/p' |
      sed -e 's|${PN}|post-cue-point|g; s|${bindir}|/usr/bin|g; s|${mandir}|/usr/share/man|g; s|${libexecdir}|/usr/libexec|g' \
          -e 's|${sysconfdir}|/etc|g; s|${datadir}|/usr/share|g; s|${docdir}|/usr/share/doc|g' \
          -e 's|${nonarch_libdir}|/usr/lib|g; s|${systemd_system_unitdir}|/lib/systemd/system|g; s|${systemd_unitdir}|/lib/systemd|g')
    # shellcheck disable=SC2053 # the pattern is a glob
    for pattern in $patterns; do [[ $file == $pattern || $file == $pattern/* ]] && continue 2; done
    echo "$file"
  done | tr '\n' ' ')
echo "  this tree installs, beyond the release the recipes name: ${unshipped:-nothing}"
# Buildroot's check-package and conventions: its header as the manual
# lays it out, no option cmake-package passes already, the health check
# in through the init system's hook, every package it depends on
# selected, a comment for unmet toolchain options, and a .hash file.
mk=$br/post-cue-point.mk
rule=$(printf '#%.0s' $(seq 80))
[ "$(sed -n 1,6p "$mk")" = "$(printf '%s\n#\n# post-cue-point\n#\n%s\n' "$rule" "$rule")" ] ||
  fail "Buildroot: the .mk's first six lines are not the header check-package wants"
! grep -q 'BUILD_TESTING' "$mk" || fail "Buildroot: the .mk passes BUILD_TESTING, which cmake-package does"
sed -n '/^define POST_CUE_POINT_INSTALL_INIT_SYSTEMD$/,/^endef$/p' "$mk" | grep -q -- '--component health$' &&
  ! grep -q 'HOOKS.*HEALTH' "$mk" || fail "Buildroot: the health check is not installed by the init system's hook"
for dep in $(sed -n 's/^POST_CUE_POINT_DEPENDENCIES = //p' "$mk"); do
  [[ $dep == host-* ]] && continue
  symbol=BR2_PACKAGE_$(tr 'a-z-' 'A-Z_' <<<"$dep")
  grep -Eq "^[[:space:]]+select $symbol([[:space:]]|\$)" "$br/Config.in" ||
    fail "Buildroot: the .mk depends on $dep, which Config.in does not select"
done
grep -q '^comment "post-cue-point needs a toolchain w/ wchar, threads"$' "$br/Config.in" ||
  fail "Buildroot: Config.in says nothing where the toolchain lacks what the package needs"
# An image without systemd: the plugin's component holds the plugin and
# its Nagios and NRPE commands, and nothing of systemd's; each recipe
# installs it (and the monitoring server's files) whether or not the image
# has systemd, and the health check only where it has.
plugin_files=$(cd "$work/image-plugin" && find . -type f | sed 's|^\.||' | sort | tr '\n' ' ')
for file in /usr/lib/nagios/plugins/check_post_cue_point /etc/nagios-plugins/config/post-cue-point.cfg \
  /etc/nagios/nrpe.d/post-cue-point.cfg; do
  [[ " $plugin_files" == *" $file "* ]] || fail "the plugin component does not install $file: $plugin_files"
done
[[ $plugin_files != *systemd* ]] || fail "the plugin component installs systemd's files: $plugin_files"
installs=$(sed -n '/^do_install:append() {$/,/^}$/p' "$recipe" |
  awk '/^ *if / { cond[++depth] = /systemd/ ? "systemd" : "otherwise" } /^ *fi$/ { depth-- }
    /cmake --install .* --component / { when = "always"; for (i = 1; i <= depth; i++) when = cond[i]; print $NF "=" when }' |
  sort | tr '\n' ' ')
[ "$installs" = "health=systemd monitoring=always plugin=always " ] ||
  fail "Yocto recipe: installs components as '$installs', not the plugin and monitoring always and health with systemd"
config_block() {  # config_block SYMBOL: its lines in Config.in
  awk -v s="config $1" '$0 == s { on = 1; next } /^(config|comment|endif|if) / || /^endif$/ { on = 0 } on' "$br/Config.in"
}
! config_block BR2_PACKAGE_POST_CUE_POINT_PLUGIN | grep -q 'depends on BR2_INIT_SYSTEMD' &&
  config_block BR2_PACKAGE_POST_CUE_POINT_HEALTH | grep -Eq '^[[:space:]]+select BR2_PACKAGE_POST_CUE_POINT_PLUGIN$' ||
  fail "Buildroot: the plugin's option needs systemd, or the health check's does not select it"
for component in plugin monitoring; do
  name=$(tr a-z A-Z <<<"$component")
  sed -n "/^ifeq (\$(BR2_PACKAGE_POST_CUE_POINT_$name),y)\$/,/^endif\$/p" "$mk" |
    grep -qx "POST_CUE_POINT_POST_INSTALL_TARGET_HOOKS += POST_CUE_POINT_INSTALL_$name" &&
    sed -n "/^define POST_CUE_POINT_INSTALL_$name\$/,/^endef\$/p" "$mk" | grep -q -- "--component $component\$" ||
    fail "Buildroot: BR2_PACKAGE_POST_CUE_POINT_$name does not install the $component component by a target hook"
done
echo "  without systemd: the plugin component installs $plugin_files; Yocto: $installs; Buildroot: plugin and monitoring by their own options' hooks"
# The recipes build the release they name, from its own commit: the
# Yocto recipe's SRCREV, at the recipe's version, and the source archive
# and licence Buildroot's .hash pins, made from it.
srcrev=$(sed -n 's/^SRCREV = "\([0-9a-f]\{40\}\)"$/\1/p' "$recipe")
[ -n "$srcrev" ] || fail "Yocto recipe: SRCREV is not a commit"
git cat-file -e "$srcrev^{commit}" 2>/dev/null || fail "Yocto recipe: SRCREV $srcrev is no commit of this history"
[ "$(git show "$srcrev:CMakeLists.txt" | sed -n 's/^project(post_cue_point VERSION \([0-9.]*\).*/\1/p')" = "$version" ] ||
  fail "Yocto recipe: SRCREV $srcrev is not version $version"
! grep -Eq '^DEPENDS = .*systemd' "$recipe" && grep -qx 'PACKAGECONFIG\[systemd\] = ",,systemd"' "$recipe" ||
  fail "Yocto recipe: systemd is not the health check's PACKAGECONFIG alone"
tarball=post-cue-point-$version.tar.gz
[ "$(awk -v f="$tarball" '$1 == "sha256" && $3 == f { print $2 }' "$br/post-cue-point.hash")" = \
  "$(git archive --format=tar.gz --prefix="post-cue-point-$version/" "$srcrev" | sha256sum | cut -d' ' -f1)" ] ||
  fail "Buildroot: the .hash's $tarball is not the release's archive"
[ "$(awk '$1 == "sha256" && $3 == "LICENSE" { print $2 }' "$br/post-cue-point.hash")" = \
  "$(git show "$srcrev:LICENSE" | sha256sum | cut -d' ' -f1)" ] || fail "Buildroot: the .hash's LICENSE is not the release's"
# What the release itself installs, built here natively (out of the
# SDK's environment) as a recipe builds it.
release=$work/release
rm -rf "$release" && mkdir -p "$release/src"
git archive "$srcrev" | tar -xf - -C "$release/src"
native=(env -i PATH=/usr/bin:/bin HOME="$HOME" LANG=C.UTF-8)
{ "${native[@]}" cmake -S "$release/src" -B "$release/build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX=/usr &&
  "${native[@]}" cmake --build "$release/build" &&
  "${native[@]}" DESTDIR="$release/image-default" cmake --install "$release/build" &&
  for component in plugin health monitoring; do
    "${native[@]}" DESTDIR="$release/image-$component" cmake --install "$release/build" --component $component || exit
  done; } >"$work/release.log" 2>&1 ||
  { tail -n 30 "$work/release.log" >&2; fail "release $version: its build or install failed"; }
recipe_ships_exactly "release $version (${srcrev:0:12})" "$release"/image-{default,plugin,health,monitoring}
echo "  both recipes build $version from ${srcrev:0:12}; Buildroot's header, hooks, selects, comment and .hash as check-package and its manual want"
