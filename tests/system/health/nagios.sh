# The monitoring plugin under nagios4, on every command definition the
# packages ship, as Debian's nagios4 runs it: the device's own, and the
# monitoring server's, through NRPE and over ssh (as the device's NRPE and
# sshd answer them). OK; WARNING past a threshold; CRITICAL with the bus
# stopped; OK again; its performance data the same in every locale, and
# with the thresholds each service gives, so that a command that asks for
# another, or swaps them, fails here.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
bus=unix:path=/run/dbus/system_bus_socket
# NRPE on the device, and check_nrpe where nagios-nrpe-plugin puts it.
inside install -m 0755 /var/tmp/nrpe/check_nrpe /usr/lib/nagios/plugins/check_nrpe
inside install -m 0755 /var/tmp/sshd/check_by_ssh /usr/lib/nagios/plugins/check_by_ssh
inside sh -c "$make_nagios"
nrpe_start() {  # nrpe_start CONFIG
  inside systemd-run --quiet --collect --unit=check-health-nagios-nrpe /var/tmp/nrpe/nrpe -c "$1" -f
}
nrpe_start /var/tmp/nrpe/nrpe.cfg
# sshd on the device, Debian's, on loopback's port 22 (keys only), and the account the
# check logs in as, as the guide makes it: its own, with a login shell and
# the monitoring server's nagios user's key. Debian's nagios account has
# none (nologin).
inside sh -c 'id cue-check >/dev/null 2>&1 || useradd --system --create-home --shell /bin/sh cue-check'
inside sh -c 'id sshd >/dev/null 2>&1 || useradd --system --no-create-home --home-dir /run/sshd --shell /usr/sbin/nologin sshd'
inside install -d -m 0755 /run/sshd
nagios_home=$(inside getent passwd nagios | cut -d: -f6)
inside install -d -o nagios -g nagios -m 0700 "$nagios_home" "$nagios_home/.ssh"
inside sh -c "[ -e '$nagios_home/.ssh/id_ed25519' ] ||
  runuser -u nagios -- ssh-keygen -q -t ed25519 -N '' -f '$nagios_home/.ssh/id_ed25519'"
inside sh -c "[ -e /var/tmp/sshd/host_ed25519 ] || ssh-keygen -q -t ed25519 -N '' -f /var/tmp/sshd/host_ed25519"
check_home=$(inside getent passwd cue-check | cut -d: -f6)
inside install -d -o cue-check -g cue-check -m 0700 "$check_home/.ssh"
inside sh -c "{ printf 'restrict '; cat '$nagios_home/.ssh/id_ed25519.pub'; } >'$check_home/.ssh/authorized_keys' &&
  chown cue-check:cue-check '$check_home/.ssh/authorized_keys'"
inside sh -c "printf '127.0.0.1 %s\n' \"\$(cut -d' ' -f1,2 /var/tmp/sshd/host_ed25519.pub)\" >'$nagios_home/.ssh/known_hosts' &&
  chown nagios:nagios '$nagios_home/.ssh/known_hosts'"
sshd_start() {  # sshd_start [sshd OPTION...]
  inside systemd-run --quiet --collect --unit=check-health-sshd /var/tmp/sshd/sshd -D -e -f /var/tmp/sshd/sshd_config "$@"
  for _ in $(seq 100); do
    inside bash -c ': </dev/tcp/127.0.0.1/22' 2>/dev/null && return 0
    sleep 0.1
  done
  inside journalctl -u check-health-sshd --no-pager >&2
  fail "sshd does not listen within 10 s"
}
sshd_start
# The plugin, run by nagios4 every two seconds as a user of its own, as
# Debian's nagios4 runs it, on the system bus.
inside chown -R nagios:nagios /var/tmp/nagios
inside runuser -u nagios -- /var/tmp/nagios/nagios4 -v /var/tmp/nagios/nagios.cfg >"$scratch/nagios-v.log" 2>&1 ||
  { cat "$scratch/nagios-v.log" >&2; fail "nagios4 does not take its configuration"; }
echo "nagios4 -v, with the package's command definitions: $(grep -E '^Total (Warnings|Errors)' "$scratch/nagios-v.log" | tr '\n' ' ')"
# No bus in its environment, as a scheduler has none: the command
# definitions give it.
inside runuser -u nagios -- env -u DBUS_SESSION_BUS_ADDRESS LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 \
  /var/tmp/nagios/nagios4 /var/tmp/nagios/nagios.cfg >"$scratch/nagios.log" 2>&1 &
nagios_state() {  # nagios_state STATE [SERVICE [THRESHOLDS|-]]: waits until the scheduler holds the service in it
  local status service=${2:-cue_point} thresholds=${3:-;2} checked state type output perf
  for _ in $(seq 300); do
    status=$(inside sh -c 'cat /var/tmp/nagios/status.dat 2>/dev/null' | awk -f tests/system/lib/nagios4-status.awk |
      awk -F '\037' -v s="$service" '$1 == "servicestatus" && $3 == s' || true)
    IFS=$'\037' read -r _ _ _ checked state type _ output perf <<<"$status" || true
    if [ "$checked/$state/$type" = "1/$1/1" ]; then
      echo "nagios4 holds $service in hard state $1: $output | $perf"
      [ "$thresholds" = - ] || grep -Eqx "time=[0-9]+\.[0-9]{3}s;${thresholds//./\\.};0;" <<<"$perf" ||
        fail "nagios4 read performance data for $service that is not the same in every locale, or not its thresholds ($thresholds)"
      return 0
    fi
    sleep 0.2
  done
  tr '\037' '|' <<<"$status" >&2
  cat "$scratch/nagios.log" >&2
  fail "nagios4 did not hold the check in state $1 within 60 s"
}
nagios_state 0
nagios_state 1 cue_point_thresholds "0.1;1.9"
nagios_state 0 cue_point_nrpe
nagios_state 0 cue_point_nrpe_thresholds_standin "0.6;1"
nagios_state 1 cue_point_ssh_standin "0.2;1.8"
nagios_state 3 cue_point_plain -
inside systemctl stop dbus.socket dbus.service
nagios_state 2
nagios_state 2 cue_point_nrpe
nagios_state 2 cue_point_ssh_standin "0.2;1.8"
inside systemctl start dbus.socket dbus.service
nagios_state 0
nagios_state 0 cue_point_nrpe
nagios_state 1 cue_point_ssh_standin "0.2;1.8"
inside pkill -x nagios4 || true
# The device's own commands, once the scheduler, NRPE and sshd give the
# plugin the bus, as the device's own event library finds its event system
# (NRPE gives its commands an environment of its own, so through the prefix
# it puts before each).
while inside pgrep -x nagios4 >/dev/null; do sleep 0.1; done
inside rm -f /var/tmp/nagios/status.dat
inside systemctl stop check-health-nagios-nrpe check-health-sshd
inside sh -c "{ cat /var/tmp/nrpe/nrpe.cfg; echo 'command_prefix=/usr/bin/env DBUS_SESSION_BUS_ADDRESS=$bus'; } \
  >/var/tmp/nrpe/nrpe-bus.cfg"
nrpe_start /var/tmp/nrpe/nrpe-bus.cfg
sshd_start -o SetEnv=DBUS_SESSION_BUS_ADDRESS=$bus
inside runuser -u nagios -- env DBUS_SESSION_BUS_ADDRESS=$bus LANG=de_DE.UTF-8 LC_ALL=de_DE.UTF-8 \
  /var/tmp/nagios/nagios4 /var/tmp/nagios/nagios.cfg >"$scratch/nagios.log" 2>&1 &
nagios_state 0 cue_point_plain
nagios_state 1 cue_point_plain_thresholds "0.3;1.7"
nagios_state 0 cue_point_nrpe_plain
nagios_state 0 cue_point_nrpe_thresholds "0.6;1"
nagios_state 1 cue_point_ssh "0.4;1.6"
inside pkill -x nagios4 || true
inside systemctl stop check-health-nagios-nrpe check-health-sshd
