"""ditto(1) src dst: copies a file or a folder's contents into dst, making
dst's parents, keeping symbolic links, modes and what files carry."""

import os
import shutil
import sys


def main(args):
    operands = [a for a in args if not a.startswith("-")]
    if len(operands) != 2 or len(operands) != len(args):
        print("usage: ditto [ <options> ] src [ ... src ] dst", file=sys.stderr)
        return 1
    source, target = operands
    if not os.path.lexists(source):
        print("ditto: %s: No such file or directory" % source, file=sys.stderr)
        return 1
    if os.path.isdir(source) and not os.path.islink(source):
        shutil.copytree(source, target, symlinks=True, dirs_exist_ok=True)
    else:
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)
    return 0
