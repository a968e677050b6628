# Sourced: runs ARCH's binaries (maintainer scripts in a chroot) under
# qemu-user, through binfmt_misc.
#   binfmt_register ARCH    an entry of this process's own, if ARCH is not
#                           the machine's; sets binfmt_entry
#   binfmt_unregister       removes that entry alone
# binfmt_misc is the machine's: another run, or the machine itself, may be
# using an entry at any moment. So the entry has a name of its own, which
# the kernel tries first (the newest), and the file system stays mounted
# (unmounting it would take every entry with it).
# shellcheck shell=bash
binfmt_entry=
binfmt_register() {
  [ "$1" != "$(dpkg --print-architecture)" ] || return 0
  [ "$1" = arm64 ] || { echo "binfmt: no qemu-user entry for $1" >&2; return 1; }
  [ -e /proc/sys/fs/binfmt_misc/register ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # F: the interpreter is opened now, so it works in a chroot.
  binfmt_entry=post-cue-point-aarch64-$$
  sed "s/^:qemu-aarch64:/:$binfmt_entry:/" /usr/lib/binfmt.d/qemu-aarch64.conf >/proc/sys/fs/binfmt_misc/register
  arch-test "$1" >/dev/null || { echo "binfmt: this machine cannot run $1 binaries" >&2; return 1; }
}
binfmt_unregister() {
  [ -z "$binfmt_entry" ] || [ ! -e "/proc/sys/fs/binfmt_misc/$binfmt_entry" ] ||
    echo -1 >"/proc/sys/fs/binfmt_misc/$binfmt_entry"
  binfmt_entry=
}
