# nagios4's status file as records, one a line, its fields apart by the
# unit separator (\037; a field may be empty): kind (hoststatus or
# servicestatus), host, service (empty for a host), has_been_checked,
# current_state, state_type (1: hard), last_check (epoch), plugin_output,
# performance_data. For the scenarios of scripts/check-health and
# scripts/check-fleet: awk -f tests/system/lib/nagios4-status.awk status.dat
/^(hoststatus|servicestatus) \{$/ { kind = $1; split("", f); next }
kind == "" { next }
/^\t}$/ {
  printf "%s\037%s\037%s\037%s\037%s\037%s\037%s\037%s\037%s\n", kind, f["host_name"], f["service_description"],
    f["has_been_checked"], f["current_state"], f["state_type"], f["last_check"], f["plugin_output"], f["performance_data"]
  kind = ""
  next
}
/^\t[a-z_]+=/ { at = index($0, "="); f[substr($0, 2, at - 2)] = substr($0, at + 1) }
