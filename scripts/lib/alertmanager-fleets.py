#!/usr/bin/env python3
"""Posts the alerts of two more fleets (jobs a and b) to a running
Alertmanager with the example configuration, and checks that it holds back
exactly what that configuration says: fleet a is in an outage, so each of
its devices' pages and warnings; in fleet b one device pages, which holds
back its own warning and no other device's. Nothing of a's outage touches b.
Usage: alertmanager-fleets.py BASE_URL"""
# (The Alertmanager may hold other jobs' alerts: only a's and b's are read.)
import json, sys, time, urllib.request
base = sys.argv[1]
alerts = [("EventSystemFleetOutage", "a", None)]
alerts += [("EventSystemCheckFailed", "a", d) for d in ("d1", "d2", "d3")]
alerts += [("EventSystemCheckFailing", "a", d) for d in ("d1", "d2", "d3")]
alerts += [("EventSystemCheckFailed", "b", "d5"), ("EventSystemCheckFailing", "b", "d5"),
           ("EventSystemCheckFailing", "b", "d6")]
# alert -> the alerts that may hold it back (Alertmanager names the first
# it finds); one that none may hold back must not be held back at all
want = {("EventSystemCheckFailed", "a", d): {"EventSystemFleetOutage/a"} for d in ("d1", "d2", "d3")}
want.update({("EventSystemCheckFailing", "a", d): {"EventSystemFleetOutage/a", "EventSystemCheckFailed/a/" + d}
             for d in ("d1", "d2", "d3")})
want[("EventSystemCheckFailing", "b", "d5")] = {"EventSystemCheckFailed/b/d5"}
def labels(name, job, device):
    l = {"alertname": name, "job": job, "severity": "warning" if name.endswith("Failing") else "critical"}
    if device:
        l["instance"] = device
    return l
def key(l):
    return "/".join(x for x in (l["alertname"], l["job"], l.get("instance")) if x)
body = json.dumps([{"labels": labels(*a)} for a in alerts]).encode()
urllib.request.urlopen(urllib.request.Request(base + "/api/v2/alerts", body,
                       {"Content-Type": "application/json"}), timeout=10)
by_fp = {}
for _ in range(300):  # the inhibitor reads new alerts on its own
    got = json.load(urllib.request.urlopen(base + "/api/v2/alerts", timeout=10))
    by_fp = {a["fingerprint"]: key(a["labels"]) for a in got}
    held = {key(a["labels"]): {by_fp.get(f, f) for f in a["status"]["inhibitedBy"]}
            for a in got if a["labels"].get("job") in ("a", "b")}
    expected = {key(labels(*a)): want.get(a, set()) for a in alerts}
    if held.keys() == expected.keys() and all(
            bool(held[k]) == bool(expected[k]) and held[k] <= expected[k] for k in expected):
        print("Alertmanager, given %d alerts of two more fleets, holds back as configured: %s" %
              (len(alerts), ", ".join(sorted(k for k in held if held[k]))))
        break
    time.sleep(0.1)
else:
    for k in sorted(expected):
        if k not in held or bool(held[k]) != bool(expected[k]) or not held[k] <= expected[k]:
            print("alertmanager-fleets: Alertmanager holds %s back by %s, not by any of %s" %
                  (k, sorted(held.get(k, [])), sorted(expected[k])), file=sys.stderr)
    sys.exit(1)
# And groups them by device, a fleet's page by its job: one notification
# for what each device raises, one for each fleet.
groups = json.load(urllib.request.urlopen(base + "/api/v2/alerts/groups", timeout=10))
wrong = []
for g in groups:
    for a in g["alerts"]:
        l = a["labels"]
        if l.get("job") not in ("a", "b"):
            continue
        want_group = {"job": l["job"], "instance": l["instance"]} if "instance" in l else {"job": l["job"]}
        if g["labels"] != want_group:
            wrong.append("%s in a group of %s" % (key(l), g["labels"]))
if wrong:
    print("alertmanager-fleets: grouped otherwise than by device: " + "; ".join(sorted(wrong)), file=sys.stderr)
    sys.exit(1)
print("Alertmanager groups each device's alerts, and each fleet's page, on their own")
sys.exit(0)
