"""sudo(8), for the runner's passwordless administrator: runs the command."""

import os
import shutil
import sys


def main(args):
    if not args or args[0].startswith("-"):
        print("usage: sudo command [args...]", file=sys.stderr)
        return 1
    program = args[0] if "/" in args[0] else shutil.which(args[0])
    if program is None:
        print("sudo: %s: command not found" % args[0], file=sys.stderr)
        return 1
    env = dict(os.environ, SUDO_USER=os.environ.get("USER", "runner"))
    os.execve(program, [program] + args[1:], env)
