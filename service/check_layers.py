#!/usr/bin/env python3
"""Fails when a service source includes a layer above its own.

Usage: check_layers.py SRC_DIR LAYER... (the layers lowest first)

Every quoted include under SRC_DIR must name an existing file as
"<layer>/<file>" from SRC_DIR, the one include root, and that layer must be
the including file's own or one below it. An include in angle brackets is held
to the same when it names a file under SRC_DIR, since the compiler finds it
there first too; one that names none is from outside the tree. Files outside
the listed layer folders are refused too, so a new folder gets a place in the
order first.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*("([^"]+)"|<([^>]+)>)')


def main(argv):
    src = pathlib.Path(argv[1])
    layers = argv[2:]
    rank = {name: i for i, name in enumerate(layers)}
    errors = []
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in (".h", ".cpp", ".hpp", ".cc", ".inc"):
            continue
        rel = path.relative_to(src)
        own = rel.parts[0] if len(rel.parts) == 2 else None
        if own not in rank:
            errors.append(f"{path}: not in a layer folder ({', '.join(layers)})")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            found = INCLUDE.match(line)
            if not found:
                continue
            spelled_as, quoted, angled = found.groups()
            name = quoted or angled
            if angled and not (src / name).is_file():
                continue
            parts = name.split("/")
            where = f"{path}:{number}: includes {spelled_as}"
            if len(parts) != 2 or parts[0] not in rank:
                errors.append(f"{where}: spell it \"<layer>/<file>\" from {src}")
            elif not (src / name).is_file():
                errors.append(f"{where}: no such file")
            elif rank[parts[0]] > rank[own]:
                allowed = ", ".join(layers[: rank[own] + 1])
                errors.append(f"{where}: layer {own} may include only {allowed}")
    for error in errors:
        print(error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
