#!/usr/bin/env python3
"""The entry of every stand-in in ../standins/: records the call in the
world, then runs the tool that the name it was called as names."""

import importlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.realpath(__file__))))

from mac import world  # noqa: E402

MODULES = {"security": "security", "codesign": "codesign", "xcrun": "xcrun", "spctl": "spctl",
           "hdiutil": "hdiutil", "ditto": "ditto", "lipo": "lipo", "otool": "otool", "plutil": "plutil",
           "PlistBuddy": "plistbuddy", "arch": "arch", "softwareupdate": "softwareupdate", "gh": "gh",
           "uname": "uname", "sudo": "sudo", "sleep": "sleep", "cmake": "cmake", "cpack": "cpack"}


def main():
    name = os.path.basename(sys.argv[0])
    if name not in MODULES:
        sys.exit("no stand-in is called %s" % name)
    world.record(name, sys.argv[1:])
    module = importlib.import_module("mac." + MODULES[name])
    sys.stdout.flush()
    status = module.main(sys.argv[1:])
    sys.stdout.flush()
    sys.exit(status or 0)


if __name__ == "__main__":
    main()
