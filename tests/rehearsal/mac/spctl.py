"""spctl(8) --assess: Gatekeeper's verdict on code (--type execute) or on a
disk image's own signature (--type open --context context:primary-signature),
on standard error: "<path>: accepted|rejected", then source= and, with more
verbosity, origin=. Exit 0 accepted, 3 rejected, 2 bad arguments.

A Developer ID signature is accepted as "Notarized Developer ID" when the
notary service has a ticket for its cdhash (online) or one is stapled; else it
is rejected as "Unnotarized Developer ID"."""

import os
import sys

from . import notary, signing, world, xcrun


def usage():
    print("System Policy Basic Usage:\n       spctl --assess [--type type] [-v] path ... # assessment",
          file=sys.stderr)
    return 2


def verdict(path, kind_wanted, context):
    """(accepted, source, origin or None)."""
    record = signing.record(path)
    what = signing.kind(path)
    if kind_wanted == "execute" and what not in ("bundle", "macho"):
        return False, "the code is valid but does not seem to be an app", None
    if kind_wanted == "open" and context != "context:primary-signature":
        return False, "Insufficient Context", None
    if record is None or "adhoc" in record.get("flags", []):
        return False, "no usable signature", None
    if signing.problems(path, strict=True):
        return False, "a sealed resource is missing or invalid", None
    origin = record["authority"][0] if record.get("authority") else None
    if not notary.developer_id(record):
        return False, "Unknown", origin
    cdhash = signing.cdhash(path)
    stapled = xcrun.read_ticket(path)
    if notary.ticketed(cdhash) or (stapled and stapled.get("cdhash") == cdhash):
        return True, "Notarized Developer ID", origin
    return False, "Unnotarized Developer ID", origin


def main(args):
    assess, kind_wanted, context, level, paths, index = False, "execute", None, 0, [], 0
    while index < len(args):
        arg = args[index]
        name, has_value, value = arg.partition("=")
        if arg in ("-a", "--assess"):
            assess = True
        elif name in ("-t", "--type"):
            if not has_value:
                index += 1
                value = args[index] if index < len(args) else ""
            if value not in ("execute", "install", "open"):
                return usage()
            kind_wanted = value
        elif name == "--context":
            if not has_value:
                index += 1
                value = args[index] if index < len(args) else ""
            context = value
        elif name in ("-v", "--verbose"):
            level = int(value) if has_value else level + 1
        elif arg.startswith("-v") and set(arg[1:]) == {"v"}:
            level += len(arg) - 1
        elif arg in ("--raw", "--ignore-cache", "--no-cache", "--continue"):
            pass
        elif arg.startswith("-"):
            return usage()
        else:
            paths.append(arg)
        index += 1
    if not assess or not paths:
        return usage()
    for path in paths:
        if not os.path.exists(path):
            print("%s: No such file or directory" % path, file=sys.stderr)
            return 1
        accepted, source, origin = verdict(path, kind_wanted, context)
        forced = world.failure("spctl", kind_wanted)
        if forced:
            # "accepted:<source>" or "rejected:<source>": Gatekeeper's answer
            # as the test asks for it.
            outcome, _, source = forced.partition(":")
            accepted = outcome == "accepted"
        if level >= 1:
            print("%s: %s" % (path, "accepted" if accepted else "rejected"), file=sys.stderr)
            print("source=%s" % source, file=sys.stderr)
            if level >= 2 and origin:
                print("origin=%s" % origin, file=sys.stderr)
        if not accepted:
            return 3
    return 0
