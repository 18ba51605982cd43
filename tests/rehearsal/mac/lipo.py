"""lipo(1): -archs, -info and -thin, with its fatal errors."""

import os
import sys

from . import macho

PROGRAM = "/Applications/Xcode_16.4.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain/usr/bin/lipo"


def fatal(text):
    print("fatal error: %s: %s" % (PROGRAM, text), file=sys.stderr)
    return 1


def main(args):
    action, arch, output, inputs, index = None, None, None, [], 0
    while index < len(args):
        arg = args[index]
        if arg in ("-archs", "-info"):
            action = arg
        elif arg == "-thin":
            action, index = arg, index + 1
            arch = args[index] if index < len(args) else None
        elif arg == "-output":
            index += 1
            output = args[index] if index < len(args) else None
        elif arg.startswith("-"):
            return fatal("unknown flag: %s" % arg)
        else:
            inputs.append(arg)
        index += 1
    if action is None or len(inputs) != 1:
        return fatal("one of -create, -thin <arch_type>, -extract <arch_type>, -remove <arch_type>, "
                     "-replace <arch_type> <file_name>, -verify_arch <arch_type> ... , -archs, -info, or "
                     "-detailed_info must be specified")
    path = inputs[0]
    if not os.path.exists(path):
        return fatal("can't open input file: %s (No such file or directory)" % path)
    try:
        slices = macho.read(path)
    except macho.NotMachO:
        return fatal("can't figure out the architecture type of: %s" % path)
    universal = macho.is_universal(path)
    if action == "-archs":
        print(" ".join(s.arch for s in slices))
        return 0
    if action == "-info":
        if universal:
            print("Architectures in the fat file: %s are: %s " % (path, " ".join(s.arch for s in slices)))
        else:
            print("Non-fat file: %s is architecture: %s" % (path, slices[0].arch))
        return 0
    if not output:
        return fatal("no output file specified")
    if not universal:
        return fatal("input file (%s) must be a fat file when the -thin option is specified" % path)
    chosen = [s for s in slices if s.arch == arch]
    if not chosen:
        return fatal("fat input file (%s) does not contain the specified architecture (%s) to thin it to"
                     % (path, arch))
    with open(output, "wb") as f:
        f.write(chosen[0].data)
    os.chmod(output, os.stat(path).st_mode & 0o777)
    return 0
