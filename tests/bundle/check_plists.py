#!/usr/bin/env python3
"""Reads property lists with Python's plistlib, whose XML parser is a real
one, so that a list the bundle's own reader takes but macOS would refuse
fails here too.

    check_plists.py [--tree <folder>] [<file>...]

Reads each file named and, with --tree, every .plist, .plist.in and
.entitlements file below the folder (build folders, .git and node_modules
left out). Each must hold one dictionary. Prints one line per file and exits
1 if any cannot be read, or if there was nothing to read.
"""

import os
import plistlib
import sys

SUFFIXES = (".plist", ".plist.in", ".entitlements")
SKIPPED = {".git", "node_modules"}


def tree_files(root):
    for folder, subfolders, files in os.walk(root):
        # A build folder holds copies and products, not sources.
        subfolders[:] = sorted(
            name
            for name in subfolders
            if name not in SKIPPED and not os.path.exists(os.path.join(folder, name, "CMakeCache.txt"))
        )
        for name in sorted(files):
            if name.endswith(SUFFIXES):
                yield os.path.join(folder, name)


def problem(path):
    try:
        with open(path, "rb") as file:
            value = plistlib.load(file, fmt=plistlib.FMT_XML)
    except Exception as error:  # plistlib raises several kinds for bad input
        return f"{type(error).__name__}: {error}"
    if not isinstance(value, dict):
        return f"holds a {type(value).__name__}, not a dictionary"
    return None


def main(args):
    files = []
    while args:
        arg = args.pop(0)
        if arg == "--tree" and args:
            files.extend(tree_files(args.pop(0)))
        elif arg.startswith("-"):
            print(__doc__.strip(), file=sys.stderr)
            return 2
        else:
            files.append(arg)
    if not files:
        print("no property list to read", file=sys.stderr)
        return 1
    failed = 0
    for path in files:
        why = problem(path)
        if why:
            failed += 1
            print(f"{path}: {why}")
        else:
            print(f"{path}: ok")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
