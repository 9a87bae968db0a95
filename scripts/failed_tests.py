#!/usr/bin/env python3
"""Prints each test that failed in the last ctest run of a build directory, with the end of its
output, so that a long CI log still shows why it failed at its very end.

usage: failed_tests.py BUILD_DIR TITLE [LINES]
Prints nothing when no test failed."""
import os
import re
import sys


def failed_names(build_dir):
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTestsFailed.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return [line.split(":", 1)[1].strip() for line in f if ":" in line]
    except OSError:
        return []


def outputs(build_dir):
    """Test name -> the lines that ctest logged for it."""
    path = os.path.join(build_dir, "Testing", "Temporary", "LastTest.log")
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return {}
    found = {}
    name = None
    for line in text.split("\n"):
        start = re.match(r"^\d+/\d+ Testing: (.+)$", line)
        if start:
            name, lines, inside = start.group(1).strip(), [], False
        elif name is None:
            continue
        elif not inside and line == "Output:":
            inside = True
        elif inside and line == "<end of output>":
            found[name] = lines[1:]  # the rule under "Output:"
            name = None
        elif inside:
            lines.append(line)
    return found


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    build_dir, title = sys.argv[1], sys.argv[2]
    keep = int(sys.argv[3]) if len(sys.argv) > 3 else 60
    names = failed_names(build_dir)
    if not names:
        return 0
    logged = outputs(build_dir)
    print("== failed in the %s: %s ==" % (title, ", ".join(names)))
    for name in names[:6]:
        lines = logged.get(name, [])
        print("-- %s: the last %d of %d lines of its output --" % (name, min(keep, len(lines)),
                                                                  len(lines)))
        for line in lines[-keep:]:
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
