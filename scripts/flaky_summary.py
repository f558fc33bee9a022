#!/usr/bin/env python3
"""The summary of scripts/flaky-check.sh: each test's runs as ctest's console output counted them,
and each failed test's log (its last run, the one that failed) from ctest's JUnit file.
  flaky_summary.py CONSOLE_LOG JUNIT_XML RUNS
Exit status 1 when a test failed."""
import re, sys
import xml.etree.ElementTree as ET
console, junit, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
done = {}
# A name may hold spaces (a parameterised test's "  # GetParam() = ...").
line = re.compile(r"Test\s+#\d+: (.+?) \.{3,}\s*(\S.*?)\s+[0-9.]+ sec")
for l in open(console, errors="replace"):
    m = line.search(l)
    if m:
        done.setdefault(m.group(1), []).append(m.group(2).lstrip("*"))
failed = {n: r for n, r in done.items() if r[-1] not in ("Passed", "Skipped")}
try:
    logs = {c.get("name"): (c.findtext("system-out") or "") for c in ET.parse(junit).getroot().iter("testcase")}
except (OSError, ET.ParseError):
    logs = {}
for name, r in sorted(failed.items()):
    print("\n==== %s: %s on run %d of up to %d" % (name, r[-1], len(r), runs))
    log = logs.get(name)
    print("(no log in %s)" % junit if log is None else log.rstrip() or "(the test printed nothing)")
print("\nflaky-check: %d tests, up to %d runs each (%d runs in all): %s" % (
    len(done), runs, sum(len(r) for r in done.values()),
    "every run passed" if not failed else "%d failed: %s" % (len(failed), ", ".join(
        "%s (run %d)" % (n, len(r)) for n, r in sorted(failed.items())))))
sys.exit(1 if failed else 0)
