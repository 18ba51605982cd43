#!/usr/bin/env python3
"""Makes what the project's build makes on a Mac, for the rehearsal's cmake
to copy into a build folder: the universal bundle, the NDI stand-in library,
the test programs and the frame generator. Mach-O files are headers and load
commands only; each slice has an LC_UUID under which the program that stands
for its code is registered in the world (programs/<UUID>).

    make_product.py ORDER.json

ORDER: {"out": folder, "programs": world/programs, "info_plist": path,
       "frame_generator": path, "launcher": {"archs": [...], "minos": "13.5"},
       "node": {"archs": [...], "minos": "13.5", "libraries": [...]},
       "tests": [[name, program path], ...]}
"""

import json
import os
import shutil
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
CPU = {"x86_64": 0x01000007, "arm64": 0x0100000C}
LC_UUID, LC_BUILD_VERSION, LC_LOAD_DYLIB, LC_ID_DYLIB, LC_MAIN = 0x1B, 0x32, 0x0C, 0x0D, 0x80000028
EXECUTE, DYLIB, BUNDLE = 2, 6, 8


def packed(version):
    parts = [int(p) for p in version.split(".")] + [0, 0]
    return parts[0] << 16 | parts[1] << 8 | parts[2]


def command(cmd, body):
    size = (8 + len(body) + 7) // 8 * 8
    return struct.pack("<II", cmd, size) + body + b"\0" * (size - 8 - len(body))


def dylib(cmd, path, current="1.0.0", compatibility="1.0.0"):
    return command(cmd, struct.pack("<IIII", 24, 2, packed(current), packed(compatibility)) + path.encode() + b"\0")


def thin(arch, filetype, commands):
    body = b"".join(commands)
    header = struct.pack("<8I", 0xFEEDFACF, CPU[arch], 3 if arch == "x86_64" else 0, filetype, len(commands),
                         len(body), 0x00200085, 0)
    return header + body + b"\0" * 64


def universal(slices):
    data = struct.pack(">II", 0xCAFEBABE, len(slices))
    offset = 4096 if len(slices) > 1 else 0
    entries, blobs = [], []
    for arch, image in slices:
        entries.append(struct.pack(">5I", CPU[arch], 3 if arch == "x86_64" else 0, offset, len(image), 12))
        blobs.append((offset, image))
        offset = (offset + len(image) + 4095) // 4096 * 4096
    data += b"".join(entries)
    for at, image in blobs:
        data += b"\0" * (at - len(data)) + image
    return data


def make(path, archs, filetype, extra, program, programs, minos="13.5", minos_by_arch=None, install_name=None):
    slices = []
    for arch in archs:
        identifier = uuid.uuid4()
        commands = [command(LC_UUID, identifier.bytes),
                    command(LC_BUILD_VERSION, struct.pack("<IIII", 1, packed((minos_by_arch or {}).get(arch, minos)),
                                                          packed("15.5"), 0))]
        if install_name:
            commands.insert(0, dylib(LC_ID_DYLIB, install_name))
        if filetype == EXECUTE:
            commands.append(command(LC_MAIN, struct.pack("<QQ", 16384, 0)))
        commands += extra
        slices.append((arch, thin(arch, filetype, commands)))
        if program:
            link = os.path.join(programs, str(identifier).replace("-", "").upper())
            os.symlink(os.path.join(HERE, "machine", "programs", program), link)
    data = slices[0][1] if len(slices) == 1 else universal(slices)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, 0o755 if filetype == EXECUTE else 0o644)


def main(order_path):
    with open(order_path, encoding="utf-8") as f:
        order = json.load(f)
    out, programs = order["out"], order["programs"]
    os.makedirs(programs, exist_ok=True)
    contents = os.path.join(out, "Lumivarde.app", "Contents")
    os.makedirs(os.path.join(contents, "MacOS"), exist_ok=True)
    shutil.copy(order["info_plist"], os.path.join(contents, "Info.plist"))
    system = [dylib(LC_LOAD_DYLIB, "/usr/lib/libc++.1.dylib", "1800.105.0"),
              dylib(LC_LOAD_DYLIB, "/usr/lib/libSystem.B.dylib", "1351.0.0")]
    launcher = order["launcher"]
    make(os.path.join(contents, "MacOS", "Lumivarde"), launcher["archs"], EXECUTE,
         [dylib(LC_LOAD_DYLIB, "/usr/lib/libz.1.dylib", "1.2.12")] + system, "launcher", programs,
         launcher.get("minos", "13.5"))
    node = order["node"]
    libraries = [dylib(LC_LOAD_DYLIB, path) for path in node.get("libraries", [])]
    make(os.path.join(contents, "Resources", "runtime", "x64", "node"), node["archs"], EXECUTE,
         [dylib(LC_LOAD_DYLIB, "/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation",
                "2503.1.0", "150.0.0")] + system + libraries, "node", programs, minos_by_arch=node.get("minos"))
    app = os.path.join(contents, "Resources", "app")
    os.makedirs(app, exist_ok=True)
    with open(os.path.join(app, "server.js"), "w") as f:
        f.write("// the sample desk\n")
    if order.get("addon"):
        make(os.path.join(app, "node_modules", "addon", "build", "Release", "addon.node"), ["x86_64", "arm64"],
             BUNDLE, system, None, programs)
    # What the build makes beside the bundle: a test program per test, the
    # NDI stand-in runtime and the frame generator.
    tests = order.get("tests", [])
    for program in sorted({p for _, p in tests}):
        make(os.path.join(out, program), ["x86_64", "arm64"], EXECUTE, system, "gtest", programs)
    make(os.path.join(out, "tests", "ndi", "libndi_standin.dylib"), ["x86_64", "arm64"], DYLIB, system, None,
         programs, install_name="@rpath/libndi_standin.dylib")
    os.makedirs(os.path.join(out, "tools"), exist_ok=True)
    shutil.copy(order["frame_generator"], os.path.join(out, "tools", "frame_generator"))
    with open(os.path.join(out, "tests.txt"), "w") as f:
        for name, program in tests:
            f.write("%s %s\n" % (name, program))


if __name__ == "__main__":
    main(sys.argv[1])
