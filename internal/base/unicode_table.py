#!/usr/bin/env python3
"""Writes the simple case-folding table of unicode.cpp from CaseFolding.txt.

    internal/base/unicode_table.py [--check] [CaseFolding.txt]

The table is the C and S entries of Unicode's CaseFolding.txt (the simple
folding; F and T are left out), as runs: from lo to hi every step-th code
point folds to itself plus delta. Runs are taken greedily in code point
order: an entry starts a run, the next entry with the same delta one or two
code points on sets its step, and the run grows while entries with that
delta follow at that step. The script replaces the lines between
"constexpr Run runs[] = {" and "};" in unicode.cpp beside it, four or so
runs to a line within 110 columns; with --check it changes nothing and
exits with status 1 when the file differs from what it would write.

The data file defaults to /usr/share/unicode/CaseFolding.txt, which Debian's
package unicode-data installs (apt-get install unicode-data; Debian 12 has
Unicode 15.0.0). The committed table is what that file gives: 1454 code
points in 202 runs. Unicode 14.0's C and S entries are the same 1454, so the
table is also Unicode 14's; Unicode 16 adds foldings and would change it.
"""

import os
import re
import sys

DEFAULT_DATA = "/usr/share/unicode/CaseFolding.txt"
TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unicode.cpp")
OPEN = "constexpr Run runs[] = {"
CLOSE = "};"
WIDTH = 110
INDENT = "    "


def read_entries(path):
    """(code point, delta) for each C and S entry, and the file's version."""
    entries = []
    version = "unknown version"
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = re.match(r"#\s*CaseFolding-([0-9.]+)\.txt", line)
            if m:
                version = m.group(1)
            fields = [x.strip() for x in line.split("#", 1)[0].split(";")]
            if len(fields) < 3 or fields[1] not in ("C", "S"):
                continue
            code, to = int(fields[0], 16), int(fields[2], 16)
            entries.append((code, to - code))
    entries.sort()
    return entries, version


def runs_of(entries):
    runs = []
    i = 0
    while i < len(entries):
        lo, delta = entries[i]
        hi, step, j = lo, 1, i + 1
        if j < len(entries) and entries[j][1] == delta and entries[j][0] - lo in (1, 2):
            step = entries[j][0] - lo
            while j < len(entries) and entries[j][1] == delta and entries[j][0] == hi + step:
                hi = entries[j][0]
                j += 1
        runs.append((lo, hi, delta, step))
        i = j
    return runs


def table_lines(runs):
    lines, items = [], []
    for lo, hi, delta, step in runs:
        item = "{0x%04X, 0x%04X, %d, %d}," % (lo, hi, delta, step)
        if items and len(INDENT + " ".join(items + [item])) > WIDTH:
            lines.append(INDENT + " ".join(items))
            items = []
        items.append(item)
    lines.append(INDENT + " ".join(items))
    return lines


def main(argv):
    check = "--check" in argv
    args = [a for a in argv if a != "--check"]
    if len(args) > 1 or any(a.startswith("-") for a in args):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    data = args[0] if args else DEFAULT_DATA
    if not os.path.exists(data):
        sys.exit(f"{data}: not found (apt-get install unicode-data, or name CaseFolding.txt)")

    entries, version = read_entries(data)
    runs = runs_of(entries)
    with open(TABLE, encoding="utf-8") as f:
        old = f.read().split("\n")
    try:
        start = old.index(OPEN) + 1
        end = old.index(CLOSE, start)
    except ValueError:
        sys.exit(f"{TABLE}: no table between {OPEN!r} and {CLOSE!r}")
    new = old[:start] + table_lines(runs) + old[end:]
    summary = f"Unicode {version}: {len(entries)} code points in {len(runs)} runs"
    if check:
        if new != old:
            sys.exit(f"{TABLE}: the table is not the one {summary} gives")
        print(f"{TABLE}: the table is the one {summary} gives")
        return
    with open(TABLE, "w", encoding="utf-8") as f:
        f.write("\n".join(new))
    print(f"{TABLE}: wrote {summary}")


if __name__ == "__main__":
    main(sys.argv[1:])
