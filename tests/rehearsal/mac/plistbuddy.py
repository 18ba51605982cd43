"""PlistBuddy(8): -c "Print :Entry[:Entry...]" file."""

import os
import plistlib
import sys


def show(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, dict):
        return "Dict {\n" + "".join("    %s = %s\n" % (k, show(v)) for k, v in value.items()) + "}"
    if isinstance(value, list):
        return "Array {\n" + "".join("    %s\n" % show(v) for v in value) + "}"
    return str(value)


def main(args):
    commands, files, index = [], [], 0
    while index < len(args):
        if args[index] == "-c":
            index += 1
            commands.append(args[index] if index < len(args) else "")
        elif args[index] in ("-x", "-l", "-h"):
            pass
        else:
            files.append(args[index])
        index += 1
    if len(files) != 1:
        print("Usage: PlistBuddy [-cxh] <file.plist>", file=sys.stderr)
        return 1
    path = files[0]
    if not os.path.exists(path):
        print("File Doesn't Exist, Will Create: %s" % path)
        data = {}
    else:
        with open(path, "rb") as f:
            data = plistlib.load(f)
    for command in commands:
        verb, _, entry = command.partition(" ")
        if verb != "Print":
            print("Unrecognized Command", file=sys.stderr)
            return 1
        value = data
        for key in [k for k in entry.split(":") if k]:
            if isinstance(value, dict) and key in value:
                value = value[key]
            else:
                print('Print: Entry, "%s", Does Not Exist' % entry, file=sys.stderr)
                return 1
        print(show(value))
    return 0
