#!/usr/bin/env python3
"""Checks that the store's modules (src/client/store) include each other one
way only: a module is a header and its source (x.h, x.cpp), and module a
depends on module b when a's header or source includes b's header. Modules
that reach each other through such includes, directly or round a circle,
cannot be read or tested one without the others, so the check refuses every
circle but those still being taken apart (CIRCLES_PENDING, which only
shrinks and is empty now: a listed circle that changed is a fault too, so
that the list is brought up to date).

store_internal.h, the store's private records that every module includes,
is not a module here: it sits under all of them.

Prints each circle and exits 1 when there is one.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# The store's private records, included by every module.
SHARED = {"store_internal"}

# Circles still being taken apart, each as the set of its modules; none is
# left, and a new one is refused rather than listed here.
CIRCLES_PENDING = set()


def circles(edges):
    """The strongly connected parts of more than one module (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                found.append(frozenset(part))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return found


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src", "client", "store")
    names = sorted(n for n in os.listdir(root) if n.endswith((".h", ".cpp")))
    modules = {os.path.splitext(n)[0] for n in names} - SHARED
    edges = {m: set() for m in modules}
    for name in names:
        module = os.path.splitext(name)[0]
        if module not in modules:
            continue
        with open(os.path.join(root, name), encoding="utf-8") as f:
            text = f.read()
        for included in INCLUDE.findall(text):
            other = os.path.splitext(os.path.basename(included))[0]
            if other in modules and other != module:
                edges[module].add(other)
    faults = []
    found = circles(edges)
    for part in found:
        if part not in CIRCLES_PENDING:
            faults.append("store modules include each other round a circle: " + ", ".join(sorted(part)))
    for part in CIRCLES_PENDING:
        if part not in found and all(m in modules for m in part):
            faults.append("the circle " + ", ".join(sorted(part)) + " changed: bring CIRCLES_PENDING up to date")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
