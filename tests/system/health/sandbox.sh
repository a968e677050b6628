# The units as systemd reads them: systemd-analyze verify clean; the
# service's and the writer's sandboxes property by property, the writer it
# runs after every run, their exposure; and the timer's interval, on which
# the alerting rules' durations rest.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-health and tests/system/lib/health.sh
unitdir=$(inside pkg-config --variable=systemdsystemunitdir systemd)
inside systemd-analyze verify --man=no "$unitdir"/post-cue-point-health{.service,.timer,-metric.service} ||
  fail "systemd-analyze verify found problems"
# The sandbox as systemd reads it, property by property: dropping any
# one line of it from the unit changes the exposure by less than a bound
# on the total could tell.
wrong=0
words() { tr ' ' '\n' | sort | tr '\n' ' '; }  # lists come in no fixed order
while read -r property want; do
  got=$(inside systemctl show -P "$property" "$unit")
  [ "$(words <<<"$got")" = "$(words <<<"$want")" ] || { echo "check-health: $unit: $property=$got, expected $want" >&2; wrong=1; }
done <<'PROPERTIES'
User post-cue-point
Group post-cue-point
TimeoutStartUSec 30s
RestrictAddressFamilies AF_UNIX
PrivateDevices yes
DevicePolicy closed
PrivateTmp yes
ProtectSystem strict
ProtectHome yes
NoNewPrivileges yes
CapabilityBoundingSet
AmbientCapabilities
ProtectKernelTunables yes
ProtectKernelModules yes
ProtectKernelLogs yes
ProtectClock yes
ProtectHostname yes
ProtectControlGroups yes
ProtectProc invisible
ProcSubset pid
IPAddressDeny 0.0.0.0/0 ::/0
RestrictNamespaces yes
RestrictRealtime yes
RestrictSUIDSGID yes
RemoveIPC yes
LockPersonality yes
MemoryDenyWriteExecute yes
SystemCallArchitectures native
SystemCallErrorNumber 1
UMask 0077
MemoryMax 67108864
TasksMax 32
ReadWritePaths -/var/lib/prometheus
OnSuccess
OnFailure post-cue-point-health-metric.service
PROPERTIES
# The writer's unit: root, but without a capability, writing only below
# the one directory only root can replace.
while read -r property want; do
  got=$(inside systemctl show -P "$property" "$metric_unit")
  [ "$(words <<<"$got")" = "$(words <<<"$want")" ] || { echo "check-health: $metric_unit: $property=$got, expected $want" >&2; wrong=1; }
done <<'PROPERTIES'
User
CapabilityBoundingSet
AmbientCapabilities
NoNewPrivileges yes
ProtectSystem strict
ReadWritePaths -/var/lib/prometheus
ProtectHome yes
PrivateTmp yes
PrivateDevices yes
PrivateNetwork yes
RestrictAddressFamilies AF_UNIX
SystemCallArchitectures native
MemoryDenyWriteExecute yes
TasksMax 32
PROPERTIES
[ "$wrong" = 0 ] || fail "the service's sandbox is not as shipped"
# The writer, after every run: root (no user switch), but in this sandbox
# and without a capability, its failure ignored.
writer=$(inside systemctl show -P ExecStopPostEx "$unit")
[[ $writer == "{ path=/usr/libexec/post-cue-point/health-metric ; argv[]=/usr/libexec/post-cue-point/health-metric $unit ; flags=ignore-failure no-setuid ;"* ]] &&
  [ "$(grep -o 'path=' <<<"$writer" | wc -l)" = 1 ] || fail "$unit: ExecStopPost is $writer"
# Nothing of the check's own is under a path another user controls: the
# writer's sandbox names only the directory that root alone can replace.
! inside systemctl show "$unit" | grep /var/lib/prometheus | grep -vqx 'ReadWritePaths=-/var/lib/prometheus' ||
  fail "$unit names a path under /var/lib/prometheus: $(inside systemctl show "$unit" | grep /var/lib/prometheus)"
exposure=$(inside systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 0.8) }' || fail "exposure $exposure, above 0.8"
metric_exposure=$(inside systemd-analyze security --no-pager "$metric_unit" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
awk -v e="$metric_exposure" 'BEGIN { exit !(e != "" && e <= 1.0) }' || fail "the writer's exposure $metric_exposure, above 1.0"
echo "installed: systemd-analyze verify clean; systemd-analyze security: exposure $exposure, the writer's unit's $metric_exposure"
# The alerting rules' durations (for: 6m, three intervals) rest on the
# shipped interval: the timer's own file, which the checks here replace
# with a drop-in of their own.
timers=$(inside sed -n 's/^\(On[A-Za-z]*Sec\)=/\1 /p' "$unitdir/$timer" | tr '\n' ';')
[ "$timers" = "OnBootSec 1min;OnUnitActiveSec 5min;" ] ||
  fail "the timer runs on $timers, not a minute after boot and every five minutes"
