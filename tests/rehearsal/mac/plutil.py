"""plutil(1): -lint, and -extract <keypath> <format> [-o path] for property
lists in XML, binary or JSON."""

import json
import plistlib
import sys


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return plistlib.loads(data)
    except (plistlib.InvalidFileException, ValueError, Exception) as first:
        try:
            return json.loads(data.decode())
        except (ValueError, UnicodeDecodeError):
            raise ValueError(str(first) or "Unexpected character at line 1")


def lint(paths):
    result = 0
    for path in paths:
        try:
            load(path)
            print("%s: OK" % path)
        except OSError as e:
            print("%s: file does not exist or is not readable or is not a regular file (Error Domain="
                  "NSCocoaErrorDomain Code=260 \"%s\")" % (path, e.strerror), file=sys.stderr)
            result = 1
        except ValueError as e:
            print("%s: %s" % (path, e))
            result = 1
    return result


def render(value, form):
    if form == "raw":
        if isinstance(value, bool):
            return "true" if value else "false"
        if isinstance(value, (dict, list)):
            return None
        return str(value)
    if form == "json":
        return json.dumps(value, separators=(",", ":"))
    return plistlib.dumps(value).decode()


def extract(args):
    if len(args) < 3:
        return 1
    keypath, form, rest = args[0], args[1], args[2:]
    output = None
    if rest[:1] == ["-o"]:
        output, rest = rest[1], rest[2:]
    if len(rest) != 1:
        return 1
    path = rest[0]
    try:
        value = load(path)
    except (OSError, ValueError) as e:
        print("%s: %s" % (path, e), file=sys.stderr)
        return 1
    for key in keypath.split("."):
        if isinstance(value, dict) and key in value:
            value = value[key]
        elif isinstance(value, list) and key.isdigit() and int(key) < len(value):
            value = value[int(key)]
        else:
            print("%s: Could not extract value, error: No value at that key path or invalid key path: %s"
                  % (path, keypath), file=sys.stderr)
            return 1
    text = render(value, form)
    if text is None:
        print("%s: Could not extract value, error: Value at [%s] is a dictionary or array, not raw"
              % (path, keypath), file=sys.stderr)
        return 1
    if output in (None, "-"):
        sys.stdout.write(text + ("\n" if form == "raw" else ""))
    else:
        with open(output, "w", encoding="utf-8") as f:
            f.write(text)
    return 0


def main(args):
    if args and args[0] == "-lint":
        return lint(args[1:])
    if args and args[0] == "-extract":
        return extract(args[1:])
    print("usage: plutil <command> [options] <files>", file=sys.stderr)
    return 1
