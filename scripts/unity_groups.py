#!/usr/bin/env python3
"""Splits a target's sources into unity batches so that the users of each given header share batches.

A unity batch compiles again whenever one of its sources' headers changes, so a batch that mixes the
users of a header with files that never see it rebuilds them all with it. The sources are ordered by
the set of given headers each reaches through the tree's own includes (those reaching none last),
then by path, and cut into as many batches of about equal size as plain batches of that size would
be: a header's users then fill few batches, and the whole build compiles as many batches as before.

Usage: unity_groups.py PREFIX SIZE --roots DIR... --headers FILE... --sources FILE...
Prints one line per source, "PREFIX_<n>|<source>". An include that does not resolve (outside the
tree, or through an include folder not given) is passed over: it can only make the grouping
coarser, never the build wrong.
"""

import math
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def parse(argv):
    prefix, size = argv[0], int(argv[1])
    lists = {"--roots": [], "--headers": [], "--sources": []}
    current = None
    for arg in argv[2:]:
        if arg in lists:
            current = lists[arg]
        else:
            current.append(arg)
    return prefix, size, lists["--roots"], lists["--headers"], lists["--sources"]


def main(argv):
    prefix, size, roots, headers, sources = parse(argv)
    headers = [os.path.realpath(h) for h in headers]
    direct = {}

    def includes(path):
        if path not in direct:
            try:
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                text = ""
            found = []
            for name in INCLUDE.findall(text):
                for folder in [os.path.dirname(path)] + roots:
                    candidate = os.path.realpath(os.path.join(folder, name))
                    if os.path.isfile(candidate):
                        found.append(candidate)
                        break
            direct[path] = found
        return direct[path]

    def reached(source):
        seen = set()
        stack = [os.path.realpath(source)]
        while stack:
            for header in includes(stack.pop()):
                if header not in seen:
                    seen.add(header)
                    stack.append(header)
        # A header reached sorts before one not reached, so each header's users stay together.
        return tuple(0 if h in seen else 1 for h in headers)

    ordered = sorted(sources, key=lambda s: (all(reached(s)), reached(s), s))
    count = math.ceil(len(ordered) / size) if ordered else 0
    start = 0
    for batch in range(count):
        length = len(ordered) // count + (1 if batch < len(ordered) % count else 0)
        for source in ordered[start : start + length]:
            print(f"{prefix}_{batch}|{source}")
        start += length


if __name__ == "__main__":
    main(sys.argv[1:])
