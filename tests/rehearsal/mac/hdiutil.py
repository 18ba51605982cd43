"""hdiutil(1): create (-srcfolder), convert, attach and detach, with its
messages ("created: <path>", "hdiutil: <verb> failed - <reason>") and the
"Resource busy" that hosted runners now and then give."""

import os
import shutil
import sys

from . import image, world

REASONS = {"busy": "Resource busy", "nospace": "No space left on device", "exists": "File exists",
           "missing": "No such file or directory", "notimage": "image not recognized"}


def failed(verb, reason, code=1):
    print("hdiutil: %s failed - %s" % (verb, REASONS.get(reason, reason)), file=sys.stderr)
    return code


def options(args, with_values):
    values, flags, operands, index = {}, set(), [], 0
    while index < len(args):
        arg = args[index]
        if arg in with_values:
            index += 1
            if index >= len(args):
                raise ValueError(arg)
            values.setdefault(arg, []).append(args[index])
        elif arg.startswith("-"):
            flags.add(arg)
        else:
            operands.append(arg)
        index += 1
    return values, flags, operands


def with_extension(path):
    return path if path.endswith(".dmg") else path + ".dmg"


def create(args):
    values, flags, operands = options(args, {"-srcfolder", "-srcdir", "-volname", "-fs", "-format", "-size",
                                             "-type", "-layout", "-imagekey"})
    if len(operands) != 1:
        print("Usage: hdiutil create <sizespec> <imagepath>", file=sys.stderr)
        return 1
    target = with_extension(operands[0])
    sources = values.get("-srcfolder", []) + values.get("-srcdir", [])
    forced = world.failure("hdiutil", "create")
    if forced:
        return failed("create", forced)
    if os.path.exists(target) and "-ov" not in flags:
        return failed("create", "exists")
    if len(sources) != 1 or not os.path.isdir(sources[0]):
        return failed("create", "missing")
    volume = (values.get("-volname") or [os.path.basename(sources[0])])[0]
    image.create(sources[0], target, volume, (values.get("-format") or ["UDZO"])[0])
    print("created: %s" % os.path.abspath(target))
    return 0


def convert(args):
    values, flags, operands = options(args, {"-format", "-o", "-imagekey", "-align"})
    if len(operands) != 1 or "-o" not in values or "-format" not in values:
        print("Usage: hdiutil convert -format <format> -o <outfile> [options] <image>", file=sys.stderr)
        return 1
    source, target = operands[0], with_extension(values["-o"][0])
    forced = world.failure("hdiutil", "convert")
    if forced:
        return failed("convert", forced)
    if not image.is_image(source):
        return failed("convert", "notimage")
    if os.path.exists(target) and "-ov" not in flags:
        return failed("convert", "exists")
    image.convert(source, target, values["-format"][0])
    print("Preparing imaging engine\u2026")
    print("Reading %s \u2026" % os.path.basename(source))
    print("Elapsed Time:  0.150s")
    print("Speed: 80.0MB/s")
    print("Savings: 60.0%")
    print("created: %s" % os.path.abspath(target))
    return 0


def attach(args):
    values, flags, operands = options(args, {"-mountpoint", "-mountroot", "-shadow", "-section", "-owners"})
    if len(operands) != 1:
        print("Usage: hdiutil attach [options] <image>", file=sys.stderr)
        return 1
    source = operands[0]
    forced = world.failure("hdiutil", "attach")
    if forced:
        return failed("attach", forced)
    if not os.path.isfile(source):
        return failed("attach", "missing")
    if not image.is_image(source):
        return failed("attach", "notimage")
    header = image.read(source)[0]
    mount = values.get("-mountpoint", [None])[0] or world.path("Volumes", header["volume"])
    mount = os.path.abspath(mount)
    if os.path.isdir(mount) and os.listdir(mount):
        return failed("attach", "Resource busy")
    os.makedirs(mount, exist_ok=True)
    image.extract(source, mount, read_only="-readonly" in flags or header["format"] != "UDRW")
    with world.state() as s:
        number = s.get("next_disk", 4)
        s["next_disk"] = number + 1
        s.setdefault("mounts", {})[mount] = {"device": "disk%d" % number, "image": os.path.abspath(source)}
    print("/dev/disk%-11d\tGUID_partition_scheme          \t" % number)
    print("/dev/disk%ds1        \tApple_HFS                      \t%s" % (number, mount))
    return 0


def detach(args):
    operands = [a for a in args if not a.startswith("-")]
    if len(operands) != 1:
        print("Usage: hdiutil detach <devname>", file=sys.stderr)
        return 1
    wanted = operands[0]
    with world.state() as s:
        mounts = s.setdefault("mounts", {})
        found = None
        for mount, facts in mounts.items():
            if wanted in (mount, facts["device"], "/dev/" + facts["device"]) or os.path.abspath(wanted) == mount:
                found = mount
        if found is None:
            return failed("detach", "missing")
        device = mounts[found]["device"]
    # Asked outside the state's lock, which the failure's count takes too.
    if world.failure("hdiutil", "detach"):
        print('hdiutil: couldn\'t unmount "%s" - Resource busy' % device, file=sys.stderr)
        return 16
    with world.state() as s:
        del s["mounts"][found]
    image.make_writable(found)
    for entry in os.listdir(found):
        full = os.path.join(found, entry)
        if os.path.isdir(full) and not os.path.islink(full):
            shutil.rmtree(full)
        else:
            os.remove(full)
    print('"%s" ejected.' % device)
    return 0


VERBS = {"create": create, "convert": convert, "attach": attach, "mount": attach, "detach": detach,
         "eject": detach}


def main(args):
    if not args or args[0] not in VERBS:
        print("Usage: hdiutil <verb> <options>", file=sys.stderr)
        return 1
    try:
        return VERBS[args[0]](args[1:])
    except ValueError as e:
        print("hdiutil: %s: missing value" % e, file=sys.stderr)
        return 1
