#!/usr/bin/env python3
"""Every library includes only what the README's layout section says it may.

    check_layers.py SOURCE_DIR

Reads the lines "- `internal/NAME` — ... May include: A, B (never C)." of the
README's "Layout" section (also "nothing of ours", "nothing of ours but X"
and "any library above") and every #include "LIB/..." in the library's own
sources (its tests may include more, as the README says). Prints each
include that runs against its line and exits 1 when there is one.
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
readme = (root / "README.md").read_text(encoding="utf-8")
layout = readme.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]

libraries = {}
for entry in re.split(r"\n(?=- `)", layout):
    m = re.match(r"- `((?:internal|cmd)/[a-z_-]+|app)` — (.*)", entry, re.S)
    if not m:
        continue
    text = " ".join(m.group(2).split())
    may = re.search(r"(?:[Mm]ay include|[Ii]ncludes):? ([^.]*)\.", text)
    if not may:
        sys.exit(f"README layout: no 'May include' for {m.group(1)}")
    rule = may.group(1)
    if rule.startswith("nothing of ours"):
        allowed = set(re.findall(r"but ([a-z_]+)", rule))
    elif rule.startswith("any library above"):
        allowed = None
    else:
        allowed = {w.strip() for w in re.sub(r"\(never [^)]*\)", "", rule).split(",")}
    libraries[m.group(1)] = allowed

names = {p.split("/")[-1] for p in libraries if p.startswith("internal/")}
if len(names) < 5:
    sys.exit(f"README layout: only {sorted(names)} found")

include = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)
bad = 0
for lib, allowed in sorted(libraries.items()):
    own = lib.split("/")[-1]
    folder = root / lib
    for f in sorted(folder.rglob("*")):
        if f.suffix not in (".cpp", ".hpp", ".h") or f.stem.endswith("_test") or "tests" in f.parts:
            continue
        for target in include.findall(f.read_text(encoding="utf-8", errors="replace")):
            if target not in names or target == own:
                continue
            if allowed is not None and target not in allowed:
                print(f"{f.relative_to(root)}: includes {target}/, which {lib} may not")
                bad += 1
print(f"{len(libraries)} layout lines checked" if not bad else f"{bad} includes against the layout")
sys.exit(1 if bad else 0)
