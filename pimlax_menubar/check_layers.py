#!/usr/bin/env python3
"""Fails when an application source includes a layer it may not.

Usage: check_layers.py LAYERS_FILE ROOT...

LAYERS_FILE (layers.txt beside this script) names the layers, lowest first:
a line is a layer's name, its folders ("<root>/<folder>", "<root>/." for the
files at a root's top) and, after "<", the layers its files may include
besides their own; what those may include may be included too. An indented
line continues the line before. A layer names only layers above its line, so
the order has no cycle. A "skip" line names the folders whose files are not
checked (the tests).

Every quoted include must name an existing file from one of the ROOT folders
(the include roots, whose names the folders start with), found under one of
them alone, and outside the skipped folders; its layer must be the including
file's own or one it may include. An include in angle brackets is held to the
same when it names a file under a ROOT, since the compiler finds it there
first too; one that names none is from outside the tree. A source in a folder
no layer names is refused too, so a new folder gets a place in the order
first. Only the meta-object code a source includes ("<name>.moc", generated)
is let through.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*("([^"]+)"|<([^>]+)>)')
SOURCES = (".h", ".cpp", ".hpp", ".cc", ".inc")


def logical_lines(path):
    """The file's lines without comments; an indented line continues the one before."""
    lines = []
    for number, raw in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = raw.split("#", 1)[0]
        if not line.strip():
            continue
        if line[0].isspace() and lines:
            lines[-1][1] += " " + line.strip()
        else:
            lines.append([number, line.strip()])
    return lines


def read_layers(path):
    """Returns ({folder: layer}, {layer: layers it may include}, the layers in order, skipped folders, errors)."""
    owner = {}
    reach = {}
    order = []
    skipped = set()
    errors = []
    for number, line in logical_lines(path):
        where = f"{path}:{number}"
        words, _, below = line.partition("<")
        words = words.split()
        below = below.split()
        name, folders = words[0], words[1:]
        if name == "skip":
            skipped.update(folders)
            continue
        if name in reach:
            errors.append(f"{where}: layer {name} is named twice")
            continue
        for folder in folders:
            if folder in owner:
                errors.append(f"{where}: {folder} is already in layer {owner[folder]}")
            owner[folder] = name
        allowed = {name}
        for lower in below:
            if lower not in reach:
                errors.append(f"{where}: layer {name} may include only layers above its line, not {lower}")
                continue
            allowed |= reach[lower]
        reach[name] = allowed
        order.append(name)
    return owner, reach, order, skipped, errors


def folder_of(rel, root_name):
    return f"{root_name}/{rel.parts[0] if len(rel.parts) > 1 else '.'}"


def check(layers_file, roots):
    owner, reach, order, skipped, errors = read_layers(layers_file)
    roots = [pathlib.Path(root) for root in roots]
    spelled = " or ".join(f"{root.name}/" for root in roots)
    for root in roots:
        for path in sorted(root.rglob("*")):
            if not path.is_file() or path.suffix not in SOURCES:
                continue
            own_folder = folder_of(path.relative_to(root), root.name)
            if own_folder in skipped:
                continue
            own = owner.get(own_folder)
            if own is None:
                errors.append(f"{path}: {own_folder} is in no layer of {layers_file}")
                continue
            for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
                found = INCLUDE.match(line)
                if not found:
                    continue
                spelled_as, quoted, angled = found.groups()
                name = quoted or angled
                if name.endswith(".moc") and "/" not in name:
                    continue
                where = f"{path}:{number}: includes {spelled_as}"
                hits = [root for root in roots if (root / name).is_file()]
                if not hits and angled:
                    continue
                if not hits:
                    errors.append(f"{where}: no such file; spell it from {spelled}")
                    continue
                if len(hits) > 1:
                    both = " and ".join(f"{root.name}/" for root in hits)
                    errors.append(f"{where}: found under {both}; which one is meant depends on the include path")
                    continue
                target = folder_of(pathlib.PurePath(name), hits[0].name)
                if target in skipped:
                    errors.append(f"{where}: {target} is test code")
                    continue
                layer = owner.get(target)
                if layer is None:
                    errors.append(f"{where}: {target} is in no layer of {layers_file}")
                elif layer not in reach[own]:
                    allowed = ", ".join(layer_name for layer_name in order if layer_name in reach[own])
                    errors.append(f"{where}: layer {own} ({own_folder}) may include only {allowed}, "
                                  f"not {layer} ({target})")
    return errors


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    errors = check(pathlib.Path(argv[1]), argv[2:])
    for error in errors:
        print(error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
