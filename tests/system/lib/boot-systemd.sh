# Sourced: boots systemd as PID 1 of new pid, mount and network namespaces,
# chrooted into an overlay of a root directory (this machine's, or one
# debootstrap made), so that nothing on the root itself changes.
#   boot_systemd LOWER SCRATCH    LOWER: the root; SCRATCH: a directory of
#                                 the caller's, whose upper/ it may fill first
#   inside COMMAND...             runs a command in there
# Sets $systemd_pid; the caller's EXIT trap calls stop_systemd. Needs fail().
#
# Two systemd managers sharing the machine's cgroup tree would clobber each
# other's units: each boot gets a cgroup of its own (in every hierarchy
# systemd uses) as the root of a cgroup namespace, so that several can run
# at once. Where no cgroup can be made, one boot at a time, machine-wide.
# shellcheck shell=bash
. "$(dirname "${BASH_SOURCE[0]}")/dpkg-state.sh"
systemd_pid=
boot_cgroups=()
boot_systemd() {
  local lower=$1 scratch=$2 unshare_pid state name hierarchy
  name=post_cue_point-boot-$$-$RANDOM
  boot_cgroups=()
  case $(stat -fc %T /sys/fs/cgroup) in
    cgroup2fs) boot_cgroups=("/sys/fs/cgroup/$name") ;;
    tmpfs) for hierarchy in systemd unified; do
             [ ! -d "/sys/fs/cgroup/$hierarchy" ] || boot_cgroups+=("/sys/fs/cgroup/$hierarchy/$name")
           done ;;
  esac
  if [ ${#boot_cgroups[@]} -eq 0 ] || ! mkdir "${boot_cgroups[@]}" 2>/dev/null; then
    rmdir "${boot_cgroups[@]}" 2>/dev/null || true
    boot_cgroups=()
    exec {boot_lock}>/run/lock/post_cue_point-boot.lock
    flock -w 1800 "$boot_lock" || fail "another check held the boot lock for 30 minutes"
  fi
  mkdir -p "$scratch/upper/usr/sbin" "$scratch/work" "$scratch/root"
  # Package state of its own: a dpkg running on the machine meanwhile would
  # otherwise show through the overlay's lower layer.
  copy_dpkg_state "$lower" "$scratch/dpkg"
  # A container's policy-rc.d would keep maintainer scripts from starting or
  # stopping anything: in there, systemd is the init.
  rm -f "$scratch/upper/usr/sbin/policy-rc.d"
  # No kernel modules to load in namespaces (a minimal root has no kmod).
  mkdir -p "$scratch/upper/etc/systemd/system"
  ln -sf /dev/null "$scratch/upper/etc/systemd/system/systemd-modules-load.service"
  [ ! -e "$lower/usr/sbin/policy-rc.d" ] || mknod "$scratch/upper/usr/sbin/policy-rc.d" c 0 0
  # $container tells systemd it has no hardware to manage. basic.target
  # brings journald, the system bus's socket and timers, and none of the
  # root's other services.
  cat >"$scratch/boot" <<'BOOT'
set -e
lower=$1 scratch=$2
root=$scratch/root
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
mount --bind "$scratch/dpkg" "$root/var/lib/dpkg"
mount -t proc proc "$root/proc"
mount --rbind /sys "$root/sys"
# The cgroup namespace's own view: this boot's cgroup as the root.
case $(stat -fc %T /sys/fs/cgroup) in
  cgroup2fs) mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup" ;;
  tmpfs) mount -t tmpfs -o mode=755 tmpfs "$root/sys/fs/cgroup"
         mkdir "$root/sys/fs/cgroup/systemd" "$root/sys/fs/cgroup/unified"
         mount -t cgroup -o none,name=systemd cgroup "$root/sys/fs/cgroup/systemd"
         [ ! -d /sys/fs/cgroup/unified ] || mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup/unified" ;;
esac
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"
ip link set lo up
exec chroot "$root" env -i container=post-cue-point-check \
  /lib/systemd/systemd --system --unit=basic.target --log-target=console --log-level=warning
BOOT
  if [ ${#boot_cgroups[@]} -gt 0 ]; then
    # Into the boot's cgroups first, then a cgroup namespace rooted there.
    bash -c 'for cgroup in "${@:3}"; do echo $$ >"$cgroup/cgroup.procs"; done
             exec unshare --cgroup --pid --fork --mount --net bash "$1/boot" "$2" "$1"' \
      _ "$scratch" "$lower" "${boot_cgroups[@]}" </dev/null >"$scratch/boot.log" 2>&1 &
  else
    unshare --pid --fork --mount --net bash "$scratch/boot" "$lower" "$scratch" </dev/null \
      >"$scratch/boot.log" 2>&1 &
  fi
  unshare_pid=$!
  for _ in $(seq 300); do
    systemd_pid=$(pgrep -P "$unshare_pid" -x systemd || true)
    [ -n "$systemd_pid" ] && break
    sleep 0.1
  done
  [ -n "$systemd_pid" ] || { cat "$scratch/boot.log" >&2; fail "systemd did not start as PID 1 here"; }
  # systemctl needs the manager's private socket, which comes a moment
  # after the process; on a loaded machine, several.
  for _ in $(seq 600); do
    inside test -S /run/systemd/private && break
    sleep 0.1
  done
  inside test -S /run/systemd/private ||
    { cat "$scratch/boot.log" >&2; fail "systemd made no /run/systemd/private in 60 s"; }
  state=$(timeout 120 nsenter -t "$systemd_pid" -m -p -n -r -w systemctl is-system-running --wait 2>&1 || true)
  [ "$state" = running ] || {
    inside systemctl --failed --no-pager >&2 || true
    fail "systemd booted to '$state', not 'running': this machine cannot run it as PID 1"
  }
  echo "systemd $(inside systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') booted as PID 1 in namespaces of its own: $state"
}
inside() { nsenter -t "$systemd_pid" -m -p -n -r -w "$@"; }
# The schedulers' account, as Debian's nagios4 and NRPE make it, for
# sh -c in there.
# shellcheck disable=SC2034 # the checks'
make_nagios='id nagios >/dev/null 2>&1 || useradd --system --user-group --no-create-home --shell /usr/sbin/nologin nagios'
stop_systemd() {
  local cgroup
  [ -n "$systemd_pid" ] || return 0
  kill -KILL "$systemd_pid" 2>/dev/null
  while kill -0 "$systemd_pid" 2>/dev/null; do sleep 0.1; done
  systemd_pid=
  # The boot's cgroups, innermost first, once the last process has gone.
  for cgroup in "${boot_cgroups[@]}"; do
    for _ in $(seq 50); do
      find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
      [ -d "$cgroup" ] || break
      sleep 0.1
    done
  done
}
