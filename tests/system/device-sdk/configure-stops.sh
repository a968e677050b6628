# The device build's configure stops, naming where it looked, without the
# device's libraries or without a sysroot.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-device-sdk and tests/system/lib/device-sdk.sh
export POST_CUE_POINT_SDK_SYSROOT=$sysroot
mv "$sysroot/usr/lib/$triplet/libevent2.so" "$work/libevent2.so.aside"
if cmake --preset device-arm64 -B "$work/none" --fresh >"$work/none.log" 2>&1; then
  fail "configured without the device's libevent2.so"
fi
mv "$work/libevent2.so.aside" "$sysroot/usr/lib/$triplet/libevent2.so"
grep -q "libevent2.so not found in the device SDK's sysroot; searched:" "$work/none.log" &&
  grep -qF "$sysroot/usr/lib/$triplet" "$work/none.log" || { cat "$work/none.log" >&2; fail "no clear message"; }
if cmake --preset device -B "$work/nosysroot" --fresh >"$work/nosysroot.log" 2>&1; then
  fail "configured the device build without a sysroot"
fi
grep -q "takes everything from the device SDK's sysroot" "$work/nosysroot.log" ||
  { cat "$work/nosysroot.log" >&2; fail "no clear message without a sysroot"; }
echo "without the device's libraries, or a sysroot: configure stops, naming what it missed"
