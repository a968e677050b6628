# The tool built with the vendor-like SDK: with its own toolchain file, as
# the README says, and with the project's own cross compiler and the
# sysroot's path. Each must be what check_tool says a device's tool is.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-device-sdk and tests/system/lib/device-sdk.sh
# The tool with the SDK's own toolchain file, as the README says.
cmake --preset device -B "$work/tool-sdk" --fresh --toolchain "$work/sdk/toolchainfile.cmake" >/dev/null
cmake --build "$work/tool-sdk" >/dev/null
check_tool "SDK's toolchain file" "$work/tool-sdk" "$sysroot" "${multiarch_dirs[@]}"
# And with the project's own cross compiler and the sysroot's path.
export POST_CUE_POINT_SDK_SYSROOT=$sysroot
cmake --preset device-arm64 -B "$work/tool" --fresh >/dev/null
cmake --build "$work/tool" >/dev/null
check_tool "project's cross compiler" "$work/tool" "$sysroot" "${multiarch_dirs[@]}"
