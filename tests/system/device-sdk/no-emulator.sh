# A cross build on a machine with no emulator for the target: the tests
# that would run its binaries are left out, and the rest pass.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-device-sdk and tests/system/lib/device-sdk.sh
rm -rf build/arm64-noemu
cmake --preset arm64 -B build/arm64-noemu -DCMAKE_CROSSCOMPILING_EMULATOR= >"$work/noemu.log" 2>&1 ||
  { cat "$work/noemu.log" >&2; fail "arm64 without an emulator: configure failed"; }
grep -q "No emulator for aarch64" "$work/noemu.log" || fail "arm64 without an emulator: not said"
cmake --build build/arm64-noemu >>"$work/noemu.log" 2>&1 ||
  { tail -n 30 "$work/noemu.log" >&2; fail "arm64 without an emulator: the build failed"; }
(cd build/arm64-noemu && ctest --output-on-failure >>"$work/noemu.log" 2>&1) ||
  { tail -n 30 "$work/noemu.log" >&2; fail "arm64 without an emulator: its tests failed"; }
echo "arm64 without an emulator: $(grep -o '[0-9]*% tests passed, [0-9]* tests failed out of [0-9]*' "$work/noemu.log")"
