#!/usr/bin/env python3
"""Says how many tests of a CTest run were skipped, and why.

Reads the JUnit file of `ctest --output-junit FILE` and prints the number of tests CTest did
not run (a skip: SKIP_RETURN_CODE, a missing requirement), each with its reasons (the
"SKIPPED name: reason" lines of tests/support/skipmain.py), grouped by reason; then the
passing tests that skipped some of their cases (the same lines, or GoogleTest's "[  SKIPPED ]").
Usage: tools/skip_summary.py JUNIT_FILE
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET

SKIP_LINE = re.compile(r"^SKIPPED (\S+): (.*)$", re.M)
GTEST_SKIP = re.compile(r"^\[  SKIPPED \] (\S+)", re.M)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write("usage: skip_summary.py JUNIT_FILE\n")
        return 2
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        sys.stderr.write("skip_summary: cannot read %s: %s\n" % (sys.argv[1], e))
        return 1
    skipped = collections.defaultdict(list)  # reason -> tests
    partial = []  # (test, number of cases skipped)
    total = 0
    for case in root.iter("testcase"):
        total += 1
        name = case.get("name", "?")
        out = "".join(e.text or "" for e in case.iter("system-out"))
        reasons = [why for _, why in SKIP_LINE.findall(out)]
        if case.get("status") == "notrun":
            marker = case.find("skipped")
            if not reasons:
                reasons = [marker.get("message", "no reason given") if marker is not None
                           else "no reason given"]
            for why in dict.fromkeys(reasons):
                skipped[why].append(name)
        elif case.get("status") == "run" and case.find("failure") is None:
            n = len(reasons) + len(GTEST_SKIP.findall(out))
            if n:
                partial.append((name, n))
    names = {t for tests in skipped.values() for t in tests}
    print("%d of %d tests skipped" % (len(names), total))
    for why, tests in sorted(skipped.items(), key=lambda kv: (-len(kv[1]), kv[0])):
        print("  %d: %s" % (len(tests), why))
        for t in sorted(tests):
            print("      " + t)
    if partial:
        print("%d passing tests skipped some of their cases" % len(partial))
        for t, n in sorted(partial):
            print("  %s (%d)" % (t, n))
    return 0


if __name__ == "__main__":
    sys.exit(main())
