"""softwareupdate(8) --install-rosetta [--agree-to-license]."""

import os
import sys

from . import world


def main(args):
    if "--install-rosetta" not in args:
        print("usage: softwareupdate <cmd> [<args> ...]", file=sys.stderr)
        return 1
    if os.geteuid() != 0 and not os.environ.get("SUDO_USER"):
        print("Installing Rosetta 2 requires an administrator (sudo).", file=sys.stderr)
        return 1
    if world.machine_arch() != "arm64":
        print("Installing Rosetta 2 on this system is not supported.", file=sys.stderr)
        return 1
    if "--agree-to-license" not in args:
        print("I have read and agree to the terms of the software license agreement. A list of Apple SLAs "
              "may be found here: https://www.apple.com/legal/sla/")
        print("Type A and press return to agree: ", end="")
        answer = sys.stdin.readline().strip()
        if answer != "A":
            print("\nInstall of Rosetta 2 failed: the license was not agreed to.", file=sys.stderr)
            return 1
    else:
        print("By using the agreetolicense option, you are agreeing that you have run this tool with the "
              "license only option and have read and agreed to the terms.")
        print("If you do not agree, press CTRL-C and cancel this process immediately.")
    if world.failure("softwareupdate", "install-rosetta"):
        print("Installing Rosetta 2 on this system.", file=sys.stderr)
        print("Install of Rosetta 2 failed: Rosetta 2 could not be downloaded.", file=sys.stderr)
        return 1
    print("Installing Rosetta 2 on this system.")
    with world.state() as s:
        s["rosetta"] = True
    print("Install of Rosetta 2 finished successfully")
    return 0
