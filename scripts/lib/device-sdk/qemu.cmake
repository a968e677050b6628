# The integrator's own addition to the Yocto SDK: how to run the target's
# programs here.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L $ENV{OECORE_TARGET_SYSROOT}
    -E LD_LIBRARY_PATH=$ENV{OECORE_TARGET_SYSROOT}/lib64:$ENV{OECORE_TARGET_SYSROOT}/usr/lib64)
