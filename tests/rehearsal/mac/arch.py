"""arch(1): prints the machine's architecture (i386 on Intel), or runs a
program in the architecture asked for, through the processor."""

import sys

from . import cpu, world

NAMES = ("i386", "x86_64", "x86_64h", "arm64", "arm64e")


def main(args):
    if not args:
        print("arm64" if world.machine_arch() == "arm64" else "i386")
        return 0
    requested, index = [], 0
    while index < len(args):
        arg = args[index]
        if arg == "-arch":
            index += 1
            if index >= len(args):
                print("arch: -arch requires an argument", file=sys.stderr)
                return 1
            name = args[index]
        elif arg == "-64":
            name = world.machine_arch()
        elif arg == "-h":
            print("usage: arch [-arch_name | -arch arch_name]... prog [arg ...]", file=sys.stderr)
            return 1
        elif arg.startswith("-"):
            name = arg[1:]
        else:
            break
        if name not in NAMES:
            print("arch: Unknown architecture: %s" % name, file=sys.stderr)
            return 1
        requested.append(name)
        index += 1
    if index >= len(args):
        print("arch: No command specified", file=sys.stderr)
        return 1
    program = cpu.which(args[index])
    if program is None:
        print("arch: posix_spawnp: %s: No such file or directory" % args[index], file=sys.stderr)
        return 1
    try:
        cpu.run(program, args[index + 1:], requested)
    except cpu.BadCPU:
        print("arch: posix_spawnp: %s: Bad CPU type in executable" % args[index], file=sys.stderr)
        return 1
    except OSError as e:
        print("arch: posix_spawnp: %s: %s" % (args[index], e), file=sys.stderr)
        return 1
    return 1
