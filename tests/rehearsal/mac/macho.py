"""Mach-O files as Apple's tools read them: slices, load commands, versions.

Signatures that the stand-in codesign writes travel behind the code (see
sealing.py); everything here reads the code in front of them.
"""

import struct

from . import sealing

CPU_NAMES = {0x01000007: "x86_64", 0x0100000C: "arm64", 7: "i386", 12: "arm"}

LC_REQ_DYLD = 0x80000000
COMMAND_NAMES = {
    0x19: "LC_SEGMENT_64", 0x1B: "LC_UUID", 0x32: "LC_BUILD_VERSION", 0x24: "LC_VERSION_MIN_MACOSX",
    0x0C: "LC_LOAD_DYLIB", 0x0D: "LC_ID_DYLIB", 0x18 | LC_REQ_DYLD: "LC_LOAD_WEAK_DYLIB",
    0x1F | LC_REQ_DYLD: "LC_REEXPORT_DYLIB", 0x28 | LC_REQ_DYLD: "LC_MAIN", 0x1D: "LC_CODE_SIGNATURE",
    0x1C | LC_REQ_DYLD: "LC_RPATH",
}
DYLIB_COMMANDS = {"LC_LOAD_DYLIB", "LC_ID_DYLIB", "LC_LOAD_WEAK_DYLIB", "LC_REEXPORT_DYLIB"}


class NotMachO(Exception):
    pass


class Slice:
    def __init__(self, data, offset, cputype):
        self.data = data
        self.offset = offset
        self.cputype = cputype
        self.arch = CPU_NAMES.get(cputype, "cputype %d" % cputype)
        if len(data) < 32 or data[:4] != b"\xcf\xfa\xed\xfe":
            raise NotMachO("slice %s is no 64-bit Mach-O image" % self.arch)
        (_, _, _, self.filetype, ncmds, sizeofcmds, self.flags, _) = struct.unpack_from("<8I", data, 0)
        self.commands = []
        at = 32
        for _ in range(ncmds):
            if at + 8 > len(data):
                raise NotMachO("load commands run past the end of the %s slice" % self.arch)
            cmd, size = struct.unpack_from("<II", data, at)
            if size < 8 or at + size > len(data):
                raise NotMachO("a load command of the %s slice has a bad size" % self.arch)
            self.commands.append((cmd, data[at:at + size]))
            at += size

    def named(self, name):
        return [body for cmd, body in self.commands if COMMAND_NAMES.get(cmd) == name]

    def uuid(self):
        found = self.named("LC_UUID")
        return found[0][8:24].hex().upper() if found else None

    def minos(self):
        for body in self.named("LC_BUILD_VERSION"):
            return version(struct.unpack_from("<I", body, 12)[0])
        for body in self.named("LC_VERSION_MIN_MACOSX"):
            return version(struct.unpack_from("<I", body, 8)[0])
        return None

    def dylibs(self):
        """(command name, library path, current version, compatibility version)."""
        found = []
        for cmd, body in self.commands:
            name = COMMAND_NAMES.get(cmd)
            if name in DYLIB_COMMANDS:
                offset, _, current, compatibility = struct.unpack_from("<IIII", body, 8)
                path = body[offset:].split(b"\0", 1)[0].decode()
                found.append((name, path, current, compatibility))
        return found


def version(packed, parts=2):
    """xxxx.yy.zz as otool prints it: the patch only when it is not zero."""
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    text = "%d.%d" % (major, minor)
    if patch or parts == 3:
        text += ".%d" % patch
    return text


def is_macho(data):
    return data[:4] in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf", b"\xcf\xfa\xed\xfe", b"\xce\xfa\xed\xfe")


def slices_of(data):
    magic = data[:4]
    if magic in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf"):
        wide = magic == b"\xca\xfe\xba\xbf"
        count = struct.unpack_from(">I", data, 4)[0]
        if count > 64:
            raise NotMachO("not a universal file (%d architectures)" % count)
        found, at = [], 8
        for _ in range(count):
            if wide:
                cputype, _, offset, size, _, _ = struct.unpack_from(">IIQQII", data, at)
                at += 32
            else:
                cputype, _, offset, size, _ = struct.unpack_from(">IIIII", data, at)
                at += 20
            if offset + size > len(data):
                raise NotMachO("a slice runs past the end of the file")
            found.append(Slice(data[offset:offset + size], offset, cputype))
        return found
    if magic == b"\xcf\xfa\xed\xfe":
        return [Slice(data, 0, struct.unpack_from("<I", data, 4)[0])]
    raise NotMachO("not a Mach-O file")


def read(path):
    """The slices of the Mach-O file at path; NotMachO if it is none."""
    with open(path, "rb") as f:
        content, _ = sealing.split(f.read())
    return slices_of(content)


def is_macho_file(path):
    try:
        with open(path, "rb") as f:
            return is_macho(f.read(4))
    except OSError:
        return False


def is_universal(path):
    with open(path, "rb") as f:
        return f.read(4) in (b"\xca\xfe\xba\xbe", b"\xca\xfe\xba\xbf")
