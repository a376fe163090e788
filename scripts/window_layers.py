#!/usr/bin/env python3
"""Checks the window's inner order (src/client/screens), from the bottom:

  common/   the shared record and what every screen uses: includes no area
            and not the shell;
  <area>/   one folder per area of screens: includes common/, its own files,
            and of another area only headers it exports (not those in its
            private/ folder, nor *_internal.h); never the shell; between two
            areas includes run one way only, so that the areas form a tree
            over common/ (what both sides of a pair need belongs lower down);
  ./        the shell (start-up, the loop, the poll, the table): anything.

A quoted include is looked up among the window's own headers; anything else
(the ui kit, the runtime's public headers, base/, the library) is below the
window and not this check's business. The build refuses the same private
headers (each area is compiled as a library of its own, with private/ on its
own include path alone); this check names the fault in words and covers the
shell too. Prints each include that runs back up and each pair of areas that
include each other, and exits 1 when there is one; --list prints the include
arrows between the window's parts (for a picture of the graph).
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def is_private(root, path):
    rel = os.path.relpath(path, root).split(os.sep)
    return rel[-1].endswith("_internal.h") or (len(rel) > 2 and rel[1] == "private")


def part_of(root, path):
    rel = os.path.relpath(path, root)
    head = rel.split(os.sep)[0]
    return "shell" if head == rel else head


def main(argv):
    root = argv[1] if len(argv) > 1 and not argv[1].startswith("--") else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src", "client", "screens")
    listing = "--list" in argv
    headers = {}
    files = []
    for dirpath, _, names in os.walk(root):
        for name in names:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(dirpath, name)
                files.append(path)
                if name.endswith(".h"):
                    headers[name] = path
    faults = []
    arrows = {}
    sources = {}
    for path in sorted(files):
        part = part_of(root, path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for name in INCLUDE.findall(text):
            target = headers.get(os.path.basename(name))
            if not target:
                continue
            to = part_of(root, target)
            rel = os.path.relpath(path, root)
            if to != part:
                arrows[(part, to)] = arrows.get((part, to), 0) + 1
                sources.setdefault((part, to), []).append(f"{rel} includes {name}")
            if to == "shell" and part != "shell":
                faults.append(f"{rel}: includes the shell's {name}")
            elif part == "common" and to != "common":
                faults.append(f"{rel}: common includes the {to} area's {name}")
            elif to not in ("shell", "common", part) and is_private(root, target):
                faults.append(f"{rel}: includes the {to} area's private {name}")
    areas = {p for pair in arrows for p in pair} - {"shell", "common"}
    for a in sorted(areas):
        for b in sorted(areas):
            if a >= b:
                continue
            if (a, b) in arrows and (b, a) in arrows:
                faults.append(f"areas {a} and {b} include each other: " + "; ".join(sources[(a, b)] + sources[(b, a)]))
    if listing:
        for (a, b), n in sorted(arrows.items()):
            print(f"{a} -> {b}: {n}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
