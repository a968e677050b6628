# Two more fleets' alerts, posted straight to Alertmanager: what each one's
# outage holds back is its own, and a device's page its own warning only.
# shellcheck shell=bash
# shellcheck disable=SC2154 # set by scripts/check-fleet and tests/system/lib/fleet.sh
on_hub /usr/bin/python3 tests/system/fixtures/alertmanager-fleets.py http://127.0.0.1:9093 ||
  fail "Alertmanager holds back another fleet's or another device's alerts"
