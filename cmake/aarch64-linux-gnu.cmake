# 64-bit Arm Linux with Debian's cross compiler and multiarch arm64 packages
# (dpkg --add-architecture arm64). Tests run under qemu-aarch64 with the
# arm64 libraries of this same machine as its root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L / CACHE STRING
    "How the tests run arm64 binaries here; empty, or not installed: those tests are left out")
# Debian's multiarch library directory, which GNUInstallDirs picks only for
# native builds.
set(CMAKE_INSTALL_LIBDIR lib/aarch64-linux-gnu CACHE PATH "Libraries, in Debian's multiarch directory")
