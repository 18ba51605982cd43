"""uname(1) on the rehearsal's Mac: Darwin, and its processor, which a
process under Rosetta 2 sees as x86_64."""

import os
import platform
import sys

from . import world


def main(args):
    arch = "x86_64" if os.environ.get("STANDIN_TRANSLATED") else world.machine_arch()
    facts = {"s": "Darwin", "n": platform.node(), "r": world.config()["machine"].get("kernel", "24.6.0"),
             "v": "Darwin Kernel Version %s" % world.config()["machine"].get("kernel", "24.6.0"),
             "m": arch, "p": "arm" if arch == "arm64" else "i386"}
    letters = "".join(a[1:] for a in args if a.startswith("-"))
    if any(not a.startswith("-") for a in args) or set(letters) - set("asnrvmp"):
        print("usage: uname [-amnprsv]", file=sys.stderr)
        return 1
    if "a" in letters:
        letters = "snrvm"
    print(" ".join(facts[letter] for letter in "snrvmp" if letter in (letters or "s")))
    return 0
