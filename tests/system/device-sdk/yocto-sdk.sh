# The tool built with the Yocto-like SDK, by the README's Yocto lines as
# they stand; what a recipe installs from it (the tool by default, the
# health check as a component of its own, its units where the sysroot's
# systemd.pc says), and the units running what the build installed,
# wherever its prefix put it. Leaves the installs in $work/image-default,
# $work/image-plugin, $work/image-health and $work/image-monitoring for the
# recipes' scenario.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-device-sdk and tests/system/lib/device-sdk.sh
assemble_yocto_sdk
# shellcheck disable=SC1091
. "$yocto/environment-setup-aarch64-poky-linux"
unset POST_CUE_POINT_SDK_SYSROOT
# A directory of the build machine's in the user's own search path is
# left out: the build takes nothing from outside the sysroot.
export PKG_CONFIG_PATH=/usr/lib/x86_64-linux-gnu/pkgconfig:$PKG_CONFIG_PATH
[ "$(cmake --version | head -n 1)" = "cmake version 3.18.4" ] || fail "Yocto SDK: not CMake 3.18"
rm -rf build/device-yocto
cmake -S . -B build/device-yocto -DCMAKE_TOOLCHAIN_FILE="$OE_CMAKE_TOOLCHAIN_FILE" \
  -DPOST_CUE_POINT_PLATFORM=sdk -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr >"$work/yocto.log" 2>&1 ||
  { cat "$work/yocto.log" >&2; fail "Yocto SDK: configure failed"; }
cmake --build build/device-yocto >>"$work/yocto.log" 2>&1 ||
  { cat "$work/yocto.log" >&2; fail "Yocto SDK: build failed"; }
grep -q "Device libevent2.so: $ytarget/usr/lib64/libevent2.so" "$work/yocto.log" ||
  fail "Yocto SDK: the device's libevent2.so not taken from usr/lib64"
check_tool "Yocto SDK (lib64, OEToolchainConfig.cmake)" build/device-yocto "$ytarget" \
  "$ytarget/lib64" "$ytarget/usr/lib64"
# What a recipe installs: the tool by default, the plugin, the health check
# and the monitoring server's files as components of their own, the units
# where the sysroot's systemd.pc says.
for component in default plugin health monitoring; do
  image=$work/image-$component
  option=()
  [ "$component" = default ] || option=(--component "$component")
  DESTDIR=$image cmake --install build/device-yocto "${option[@]}" >/dev/null ||
    fail "Yocto SDK: cmake --install ${option[*]} failed"
  echo "  cmake --install ${option[*]:-(default)} into DESTDIR: $(cd "$image" && find . -type f | sort | tr '\n' ' ')"
done
[ -f "$work/image-health/lib/systemd/system/post-cue-point-health.timer" ] ||
  fail "Yocto SDK: the units are not where the sysroot's systemd.pc says"
grep -qx "TOOL=/usr/bin/post_cue_point" "$work/image-plugin/usr/lib/nagios/plugins/check_post_cue_point" ||
  fail "Yocto SDK: the plugin is not in /usr/lib/nagios/plugins, or runs no /usr/bin/post_cue_point"
[ "$(cd "$work/image-default" && find . -type f | sort | tr '\n' ' ')" = \
  "./usr/bin/post_cue_point ./usr/share/man/man1/post_cue_point.1.gz " ] ||
  fail "Yocto SDK: the default install holds more than the tool and its manual"
# The units run what the build installed, wherever its prefix put it:
# configured again for /opt/cue, both components into one image.
units_run_what_was_installed() {  # UNIT_DIR IMAGE...: the units in the first, what they run in any
  local unit program image found
  [ "$(grep -c '^Exec\(Start\|StopPost\)=' "$2/$1/post-cue-point-health.service")" = 2 ] ||
    fail "Yocto SDK: post-cue-point-health.service does not run both the tool and the metric writer"
  for unit in post-cue-point-health.service post-cue-point-health-metric.service; do
    # What each runs, less its prefixes ("-!").
    for program in $(sed -n 's/^Exec\(Start\|StopPost\)=[-!+@:]*\([^ ]*\).*/\2/p' "$2/$1/$unit"); do
      found=
      for image in "${@:2}"; do [ ! -x "$image$program" ] || found=1; done
      [ -n "$found" ] || fail "Yocto SDK: $unit runs $program, which the install did not put there"
    done
  done
}
units_run_what_was_installed lib/systemd/system "$work/image-health" "$work/image-default"
cmake -DCMAKE_INSTALL_PREFIX=/opt/cue build/device-yocto >>"$work/yocto.log" 2>&1 ||
  fail "Yocto SDK: configure for /opt/cue failed"
image=$work/image-opt
for option in "" "--component plugin" "--component health"; do
  # shellcheck disable=SC2086 # the option is words
  DESTDIR=$image cmake --install build/device-yocto $option >/dev/null ||
    fail "Yocto SDK: cmake --install $option for /opt/cue failed"
done
units_run_what_was_installed lib/systemd/system "$image"
grep -qx "TOOL=/opt/cue/bin/post_cue_point" "$image/opt/cue/lib/nagios/plugins/check_post_cue_point" ||
  fail "Yocto SDK: the plugin for /opt/cue runs no /opt/cue/bin/post_cue_point"
echo "  configured for /opt/cue: the units run $(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' \
  "$image"/lib/systemd/system/post-cue-point-health{,-metric}.service | tr '\n' ' ')"
