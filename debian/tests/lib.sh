# Sourced by the tests here: what they share.
# shellcheck shell=bash

# wait_for SECONDS COMMAND...: until COMMAND succeeds, polling each 0.2 s.
wait_for() {
  limit=$(($1 * 5))
  shift
  while ! "$@"; do
    limit=$((limit - 1))
    [ "$limit" -gt 0 ] || return 1
    sleep 0.2
  done
}

# exposure UNIT: the overall exposure systemd-analyze security gives it.
exposure() {
  systemd-analyze security --no-pager "$1" 2>&1 |
    sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}

# settle SECONDS: until the boot has ended, whether the system runs or is
# degraded. systemctl waits for it: polling would take the emulated
# machine's time from the boot itself.
settle() {
  timeout "$1" systemctl is-system-running --wait >/dev/null 2>&1 || true
  case $(systemctl is-system-running 2>/dev/null) in starting | initializing) return 1 ;; esac
}
