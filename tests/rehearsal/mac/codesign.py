"""codesign(1): signing, verification and display as its manual describes
them, on the signatures of signing.py.

What the manual says and this stand-in holds to:
- the verb comes first: --options given before --sign "is ignored silently";
- the first -v is --verify unless another operation is asked for, else -v
  and --verbose[=N] raise the verbosity;
- -a, --architecture selects the slice to verify or display (there is no
  --arch);
- a signing identity is a certificate's SHA-1 or a string that its common
  name contains, in a keychain on the user's search list (or --keychain);
- --timestamp asks Apple's timestamp service, and signing fails when it
  cannot be reached; --timestamp=none asks for none;
- exit 0 on success, 1 when signing or verification fails, 2 for bad
  arguments.
A key the keychain does not let codesign use (locked, or no partition list
naming apple-tool:) fails as on a build machine, with errSecInternalComponent.
"""

import datetime
import os
import plistlib
import sys

from . import image, keychain, macho, signing, world

USAGE = """Usage: codesign -s identity [-fv*] [-o flags] [-r reqs] [-i ident] path ... # sign
       codesign -v [-v*] [-R=<req string>|-R <req file path>] path|[+]pid ... # verify
       codesign -d [options] path ... # display contents
       codesign -h pid ... # display hosting paths
"""

# Long options: name -> (takes a value: "yes", "no" or "optional").
LONG = {"sign": "yes", "force": "no", "verify": "no", "display": "no", "verbose": "optional",
        "architecture": "yes", "options": "yes", "timestamp": "optional", "entitlements": "yes",
        "deep": "no", "strict": "optional", "xml": "no", "der": "no", "keychain": "yes",
        "identifier": "yes", "continue": "no", "all-architectures": "no", "dryrun": "no",
        "generate-entitlement-der": "no", "preserve-metadata": "optional"}
SHORT = {"s": "sign", "f": "force", "d": "display", "a": "architecture", "o": "options", "i": "identifier"}


class Usage(Exception):
    pass


def parse(args):
    """[(name, value)] in order, and the paths."""
    found, paths, index = [], [], 0
    while index < len(args):
        arg = args[index]
        if arg == "--":
            paths += args[index + 1:]
            break
        if arg.startswith("--"):
            name, has_value, value = arg[2:].partition("=")
            if name not in LONG:
                raise Usage("unrecognized option `%s'" % arg.split("=")[0])
            if LONG[name] == "no" and has_value:
                raise Usage("option `--%s' doesn't allow an argument" % name)
            if LONG[name] == "yes" and not has_value:
                index += 1
                if index >= len(args):
                    raise Usage("option `--%s' requires an argument" % name)
                value = args[index]
            found.append((name, value if (has_value or LONG[name] == "yes") else None))
        elif arg.startswith("-") and len(arg) > 1:
            letters = arg[1:]
            for position, letter in enumerate(letters):
                if letter == "v":
                    found.append(("v", None))
                    continue
                if letter not in SHORT:
                    raise Usage("invalid option -- %s" % letter)
                name = SHORT[letter]
                if LONG[name] == "yes":
                    value = letters[position + 1:]
                    if not value:
                        index += 1
                        if index >= len(args):
                            raise Usage("option requires an argument -- %s" % letter)
                        value = args[index]
                    found.append((name, value))
                    break
                found.append((name, None))
        else:
            paths.append(arg)
        index += 1
    return found, paths


def say(text):
    print(text, file=sys.stderr)


def now_text(style):
    when = datetime.datetime.now()
    if style == "timestamp":
        return when.strftime("%b %d, %Y at %I:%M:%S %p").replace(" 0", " ", 1)
    return when.isoformat()


def find_identity(name, keychain_path):
    with world.state() as s:
        paths = [keychain.resolve(keychain_path)] if keychain_path else list(keychain.search_list(s))
    candidates = keychain.valid_signing_identities(paths)
    if len(name) == 40 and all(c in "0123456789abcdefABCDEF" for c in name):
        matches = [(p, i) for p, i in candidates if i["sha1"] == name.upper()]
    else:
        exact = [(p, i) for p, i in candidates if i["label"] == name]
        matches = exact or [(p, i) for p, i in candidates if name in i["label"]]
    unique = {}
    for path, identity in matches:
        unique.setdefault(identity["sha1"], (path, identity))
    if not unique:
        raise LookupError("%s: no identity found" % name)
    if len(unique) > 1:
        (p1, a), (_, b) = list(unique.values())[:2]
        raise LookupError('%s: ambiguous (matches "%s" and "%s" in %s)' % (name, a["label"], b["label"], p1))
    return list(unique.values())[0]


def key_usable(path, identity):
    data = keychain.load(path)
    current = next((i for i in data["identities"] if i["sha1"] == identity["sha1"]), identity)
    partitions = current["key"].get("partition_ids", [])
    return not data.get("locked") and "apple-tool:" in partitions


def identifier_of(path):
    if signing.kind(path) == "bundle":
        return signing.info_plist(path).get("CFBundleIdentifier") or os.path.basename(path)
    name = os.path.basename(path.rstrip("/"))
    return name.rsplit(".", 1)[0] if "." in name else name


def option_flags(value):
    if value is None:
        return []
    if value.startswith("0x") or value.isdigit():
        word = int(value, 0)
        return [name for name, bit in signing.FLAG_BITS.items() if word & bit]
    flags = []
    for name in value.split(","):
        matches = [full for full in signing.FLAG_BITS if full.startswith(name)]
        if not matches:
            raise Usage("invalid option flag: %s" % name)
        flags.append(matches[0])
    return flags


def sign(opts, paths):
    names = [n for n, _ in opts]
    identity_name = dict(opts)["sign"]
    # "If --options is provided before --sign in the invocation, the value of
    # --options is ignored silently."
    sign_at = names.index("sign")
    flags = []
    for at, (name, value) in enumerate(opts):
        if name == "options" and at > sign_at:
            flags += option_flags(value)
    values = dict(opts)
    force = "force" in names
    timestamp = values.get("timestamp") if "timestamp" in names else "default"
    entitlements_path = values.get("entitlements")
    for path in paths:
        if not os.path.exists(path):
            say("%s: No such file or directory" % path)
            return 1
        what = signing.kind(path)
        if what in ("directory", "file"):
            say("%s: %s" % (path, "bundle format unrecognized, invalid, or unsuitable"))
            return 1
        if what == "image" and image.read(path)[0]["format"] not in ("UDZO", "UDRO", "UDBZ", "ULFO", "ULMO"):
            say("%s: %s" % (path, "bundle format unrecognized, invalid, or unsuitable"))
            return 1
        try:
            existing = signing.record(path)
        except signing.NotSignable as e:
            say("%s: %s" % (path, e))
            return 1
        if existing and not force and "linker-signed" not in existing.get("flags", []):
            say("%s: is already signed" % path)
            return 1
        record = {"identifier": values.get("identifier") or identifier_of(path), "flags": list(flags),
                  "authority": [], "team": None, "timestamp": None, "signed_time": None,
                  "entitlements": None, "format": None}
        if identity_name == "-":
            record["flags"] = sorted(set(record["flags"]) | {"adhoc"}, key=signing.FLAG_BITS.get)
        else:
            try:
                keychain_path, identity = find_identity(identity_name, values.get("keychain"))
            except LookupError as e:
                say(str(e))
                return 1
            if not key_usable(keychain_path, identity):
                say("%s: errSecInternalComponent" % path)
                return 1
            record["authority"] = keychain.chain(identity)
            record["team"] = identity.get("team")
            if timestamp not in ("none", "default"):
                if world.failure("codesign", "timestamp"):
                    say("%s: The timestamp service is not available." % path)
                    return 1
                record["timestamp"] = now_text("timestamp")
            else:
                record["signed_time"] = now_text("timestamp")
        if entitlements_path:
            try:
                with open(entitlements_path, "rb") as f:
                    text = f.read()
                plistlib.loads(text)
            except (OSError, plistlib.InvalidFileException, ValueError) as e:
                say("Failed to parse entitlements: %s" % e)
                return 1
            record["entitlements"] = text.decode()
        try:
            signing.seal(path, record)
        except signing.NotSignable as e:
            say("%s: %s" % (path, e))
            return 1
        if verbosity(opts) >= 1:
            say("%s: signed %s" % (path, describe_format(path, None)))
    return 0


def verbosity(opts, verify_from_v=False):
    level, first_v_taken = 0, not verify_from_v
    for name, value in opts:
        if name == "v":
            if not first_v_taken:
                first_v_taken = True
            else:
                level += 1
        elif name == "verbose":
            level = int(value) if value else level + 1
    return level


def describe_format(path, arch):
    what = signing.kind(path)
    if what == "image":
        return "disk image"
    target = signing.carrier(path)
    if not macho.is_macho_file(target):
        return "generic"
    archs = [s.arch for s in macho.read(target)]
    if arch or len(archs) == 1 or not macho.is_universal(target):
        code = "Mach-O thin (%s)" % (arch or archs[0])
    else:
        code = "Mach-O universal (%s)" % " ".join(archs)
    return ("app bundle with " + code) if what == "bundle" else code


def check_arch(path, arch):
    if arch and signing.kind(path) in ("macho", "bundle"):
        archs = [s.arch for s in macho.read(signing.carrier(path))]
        if arch not in archs:
            return "%s: code object is not signed at all (no %s code in it)" % (path, arch)
    return None


def verify(opts, paths, level):
    values = dict(opts)
    strict = "strict" in values
    arch = values.get("architecture")
    result = 0
    for path in paths:
        if not os.path.exists(path):
            say("%s: No such file or directory" % path)
            result = 1
            continue
        missing = check_arch(path, arch)
        if missing:
            say(missing)
            result = 1
            continue
        found = signing.problems(path, strict=strict)
        if found:
            say("%s: %s" % (path, found[0]))
            for line in found[1:]:
                say(line)
            if signing.kind(path) == "macho":
                say("In architecture: %s" % (arch or macho.read(path)[0].arch))
            result = 1
            continue
        if level >= 1:
            say("%s: valid on disk" % path)
            say("%s: satisfies its Designated Requirement" % path)
    return result


def abstract(value, depth):
    tab = "\t" * depth
    if isinstance(value, dict):
        lines = [tab + "[Dict]"]
        for key, item in value.items():
            lines.append(tab + "\t[Key] " + key)
            lines.append(tab + "\t[Value]")
            lines += abstract(item, depth + 2)
        return lines
    if isinstance(value, list):
        return [tab + "[Array]"] + [line for item in value for line in abstract(item, depth + 1)]
    if isinstance(value, bool):
        return [tab + "[Bool] " + ("true" if value else "false")]
    if isinstance(value, int):
        return [tab + "[Number] %d" % value]
    if isinstance(value, bytes):
        return [tab + "[Data] " + value.hex()]
    return [tab + "[String] %s" % value]


def display(opts, paths, level):
    values = dict(opts)
    arch = values.get("architecture")
    for path in paths:
        if not os.path.exists(path):
            say("%s: No such file or directory" % path)
            return 1
        missing = check_arch(path, arch)
        if missing:
            say(missing)
            return 1
        record = signing.record(path)
        if record is None:
            say("%s: code object is not signed at all" % path)
            return 1
        target = signing.carrier(path)
        lines = ["Executable=%s" % os.path.abspath(target)]
        if level >= 1:
            adhoc = "adhoc" in record["flags"]
            bundle = signing.kind(path) == "bundle"
            lines += ["Identifier=%s" % record["identifier"], "Format=%s" % describe_format(path, arch),
                      "CodeDirectory v=20500 size=%d flags=%s hashes=%d+7 location=embedded"
                      % (1200, signing.flags_text(record["flags"]), 30)]
            if adhoc:
                lines.append("Signature=adhoc")
            else:
                lines.append("Signature size=9051")
                if level >= 2:
                    lines += ["Authority=%s" % name for name in record["authority"]]
                if record.get("timestamp"):
                    lines.append("Timestamp=%s" % record["timestamp"])
                elif record.get("signed_time"):
                    lines.append("Signed Time=%s" % record["signed_time"])
            if bundle:
                lines.append("Info.plist entries=%d" % len(signing.info_plist(path)))
            else:
                lines.append("Info.plist=not bound")
            lines.append("TeamIdentifier=%s" % (record.get("team") or "not set"))
            if "runtime" in record["flags"]:
                lines.append("Runtime Version=14.0.0")
            if bundle:
                lines.append("Sealed Resources version=2 rules=13 files=%d" % len(signing.resources(path)))
            else:
                lines.append("Sealed Resources=none")
            lines.append("Internal requirements count=%d size=%d" % ((0, 12) if adhoc else (1, 212)))
        for line in lines:
            say(line)
        where = values.get("entitlements")
        if where is not None and record.get("entitlements"):
            parsed = plistlib.loads(record["entitlements"].encode())
            if "xml" in values or where.startswith(":"):
                text = plistlib.dumps(parsed).decode()
            else:
                text = "\n".join(abstract(parsed, 0)) + "\n"
            where = where.lstrip(":") or "-"
            if where == "-":
                sys.stdout.write(text)
            else:
                with open(where, "w", encoding="utf-8") as f:
                    f.write(text)
    return 0


def main(args):
    try:
        opts, paths = parse(args)
    except Usage as e:
        say("codesign: " + str(e))
        sys.stderr.write(USAGE)
        return 2
    names = {name for name, _ in opts}
    operations = names & {"sign", "display", "verify"}
    if not operations and "v" in [n for n, _ in opts]:
        operations = {"verify"}
        level = verbosity(opts, verify_from_v=True)
    else:
        level = verbosity(opts)
    if len(operations) != 1 or not paths:
        sys.stderr.write(USAGE)
        return 2
    try:
        if "sign" in operations:
            return sign(opts, paths)
        if "display" in operations:
            return display(opts, paths, level)
        return verify(opts, paths, level)
    except Usage as e:
        say("codesign: " + str(e))
        return 2
