"""otool(1): -l (load commands) and -L (shared libraries), for one -arch of a
universal file, in otool's layout."""

import datetime
import struct
import sys

from . import macho, world


def load_commands(s):
    lines = []
    for number, (cmd, body) in enumerate(s.commands):
        name = macho.COMMAND_NAMES.get(cmd)
        lines.append("Load command %d" % number)
        if name == "LC_UUID":
            raw = body[8:24].hex().upper()
            lines += ["     cmd LC_UUID", " cmdsize %d" % len(body),
                      "    uuid %s-%s-%s-%s-%s" % (raw[:8], raw[8:12], raw[12:16], raw[16:20], raw[20:])]
        elif name == "LC_BUILD_VERSION":
            platform, minos, sdk, ntools = struct.unpack_from("<IIII", body, 8)
            lines += ["      cmd LC_BUILD_VERSION", "  cmdsize %d" % len(body), " platform %d" % platform,
                      "    minos %s" % macho.version(minos), "      sdk %s" % macho.version(sdk),
                      "   ntools %d" % ntools]
            for tool in range(ntools):
                kind, version = struct.unpack_from("<II", body, 24 + 8 * tool)
                lines += ["     tool %d" % kind, "  version %s" % macho.version(version)]
        elif name == "LC_VERSION_MIN_MACOSX":
            version, sdk = struct.unpack_from("<II", body, 8)
            lines += ["      cmd LC_VERSION_MIN_MACOSX", "  cmdsize %d" % len(body),
                      "  version %s" % macho.version(version), "      sdk %s" % macho.version(sdk)]
        elif name in macho.DYLIB_COMMANDS:
            offset, stamp, current, compatibility = struct.unpack_from("<IIII", body, 8)
            path = body[offset:].split(b"\0", 1)[0].decode()
            when = datetime.datetime.fromtimestamp(stamp, datetime.timezone.utc).strftime("%a %b %e %H:%M:%S %Y")
            lines += ["          cmd %s" % name, "      cmdsize %d" % len(body),
                      "         name %s (offset %d)" % (path, offset), "   time stamp %d %s" % (stamp, when),
                      "      current version %s" % macho.version(current, 3),
                      "compatibility version %s" % macho.version(compatibility, 3)]
        elif name:
            lines += ["      cmd %s" % name, "  cmdsize %d" % len(body)]
        else:
            lines += ["      cmd ?(0x%08x) Unknown load command" % cmd, "  cmdsize %d" % len(body)]
    return lines


def main(args):
    arch, actions, paths, index = None, set(), [], 0
    while index < len(args):
        arg = args[index]
        if arg == "-arch":
            index += 1
            arch = args[index] if index < len(args) else None
        elif arg in ("-l", "-L", "-h"):
            actions.add(arg)
        elif arg.startswith("-"):
            print("error: otool: unknown option: %s" % arg, file=sys.stderr)
            return 1
        else:
            paths.append(arg)
        index += 1
    if not actions or not paths:
        print("Usage: otool [-arch arch_type] [-fahlLDtdorSTMRIHGvVcXmqQjCP] [-mcpu=arg] <object file> ...",
              file=sys.stderr)
        return 1
    result = 0
    for path in paths:
        try:
            slices = macho.read(path)
        except (OSError, macho.NotMachO):
            print("%s: is not an object file" % path, file=sys.stderr)
            result = 1
            continue
        chosen = [s for s in slices if arch in (None, "all", s.arch)]
        if not chosen:
            print("error: otool: file: %s does not contain architecture: %s" % (path, arch), file=sys.stderr)
            result = 1
            continue
        if arch is None and len(slices) > 1:
            chosen = [s for s in slices if s.arch == world.machine_arch()] or slices[:1]
        for s in chosen:
            many = arch == "all" and len(slices) > 1
            print("%s%s:" % (path, " (architecture %s)" % s.arch if many else ""))
            if "-L" in actions:
                for name, library, current, compatibility in s.dylibs():
                    print("\t%s (compatibility version %s, current version %s)"
                          % (library, macho.version(compatibility, 3), macho.version(current, 3)))
            if "-l" in actions:
                for line in load_commands(s):
                    print(line)
    return result
