# The plugin on the device through NRPE, as a monitoring server asks for
# it (check_nrpe), on the commands the packages put in /etc/nagios/nrpe.d/:
# NRPE runs it as its own user, nagios, with the arguments fixed there.
# OK; CRITICAL with the bus stopped; OK again; the thresholds' command
# WARNING past a warning the file sets, once an operator has set one.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
inside sh -c "$make_nagios"
inside install -m 0755 /var/tmp/nrpe/check_nrpe /usr/lib/nagios/plugins/check_nrpe
inside systemd-run --quiet --collect --unit=check-health-nrpe /var/tmp/nrpe/nrpe -c /var/tmp/nrpe/nrpe.cfg -f
nrpe() {  # nrpe COMMAND: what check_nrpe says, and its status
  local out status=0
  out=$(inside /var/tmp/nrpe/check_nrpe -H 127.0.0.1 -c "$1" 2>&1) || status=$?
  echo "$status $out"
}
expect_nrpe() {  # expect_nrpe COMMAND STATUS PATTERN: waits for NRPE to listen, then asks once
  local said
  for _ in $(seq 100); do
    said=$(nrpe "$1")
    [[ $said == *"Connection refused"* ]] || break
    sleep 0.1
  done
  [[ $said =~ ^$2\ $3 ]] || fail "check_nrpe -c $1: $said, not status $2 and $3"
  echo "check_nrpe -c $1: status ${said%% *}: ${said#* }"
}
expect_nrpe check_post_cue_point_standin 0 "CUE_POINT OK - cue event came back in [0-9.]+s \| time="
# The plugin ran as NRPE's user: the bus's own log of who connected is not
# kept, so ask the process table while a run waits on a bus that is gone.
inside systemctl stop dbus.socket dbus.service
inside sh -c '/var/tmp/nrpe/check_nrpe -H 127.0.0.1 -c check_post_cue_point_standin >/dev/null 2>&1 &'
for _ in $(seq 100); do
  owner=$(inside ps -o user= -C post_cue_point 2>/dev/null | head -n 1 || true)
  [ -z "$owner" ] || break
  sleep 0.05
done
[ "$owner" = nagios ] || fail "through NRPE, the tool ran as ${owner:-nobody seen}, not nagios"
expect_nrpe check_post_cue_point_standin 2 "CUE_POINT CRITICAL - no cue event came back within the 2s deadline"
inside systemctl start dbus.socket dbus.service
expect_nrpe check_post_cue_point_standin 0 "CUE_POINT OK"
# The device's own command, without the stand-in's bus: UNKNOWN, and why.
expect_nrpe check_post_cue_point 3 "CUE_POINT UNKNOWN - no bus address for the stand-in"
# An operator's threshold, set on the device.
inside sed -i 's/ -w 0.6 / -w 0.1 /' /etc/nagios/nrpe.d/post-cue-point-standin.cfg
inside systemctl kill -s HUP check-health-nrpe
# NRPE reads it again on SIGHUP, and answers with the old until it has.
for _ in $(seq 20); do
  [[ $(nrpe check_post_cue_point_standin_thresholds) == "1 "* ]] && break
done
expect_nrpe check_post_cue_point_standin_thresholds 1 "CUE_POINT WARNING - cue event came back in [0-9.]+s, later than 0.1s"
inside sed -i 's/ -w 0.1 / -w 0.6 /' /etc/nagios/nrpe.d/post-cue-point-standin.cfg
inside systemctl kill -s HUP check-health-nrpe
# An event library that hangs, asked with the monitoring server's own
# command line (post-cue-point-monitoring's): the plugin's timeout on the
# device answers, UNKNOWN, before check_nrpe's own would (the CRITICAL
# "Socket timeout" of an NRPE that does not answer).
served() {  # served COMMAND: its command line in the monitoring server's file, for this host
  inside awk -v name="$1" '$1 == "command_name" { on = $2 == name }
    on && $1 == "command_line" { sub(/^[ \t]*command_line[ \t]*/, ""); gsub(/\$HOSTADDRESS\$/, "127.0.0.1"); print }' \
    /etc/nagios-plugins/config/post-cue-point-remote.cfg
}
line=$(served check_post_cue_point_nrpe_standin_thresholds)
[[ $line == */check_nrpe\ * ]] || fail "no check_post_cue_point_nrpe_standin_thresholds in the server's commands"
printf '#!/bin/sh\nexec sleep 60\n' | inside sh -c 'cat >/var/tmp/hung && chmod 0755 /var/tmp/hung'
inside mount --bind /var/tmp/hung /usr/bin/post_cue_point
status=0
said=$(inside runuser -u nagios -- sh -c "$line" 2>&1) || status=$?
inside umount /usr/bin/post_cue_point
[ "$status" = 3 ] && [[ $said == "CUE_POINT UNKNOWN - plugin timed out after 10s"* ]] ||
  fail "a hung library through the server's command: status $status, $said"
echo "a hung event library through the server's check_post_cue_point_nrpe_standin_thresholds: status 3, $said"
inside systemctl stop check-health-nrpe
