"""xcrun(1) with the developer tools the release runs through it: notarytool
(notarytool(1)) and stapler (stapler(1)), and --find."""

import json
import os
import sys

from . import image, notary, signing, world

DEVELOPER = "/Applications/Xcode_16.4.app/Contents/Developer"


def err(text):
    print(text, file=sys.stderr)


# --- notarytool ---------------------------------------------------------------

AUTH = {"-k": "key", "--key": "key", "-d": "key_id", "--key-id": "key_id", "-i": "issuer", "--issuer": "issuer",
        "--apple-id": "apple_id", "--password": "password", "--team-id": "team_id", "-p": "profile",
        "--keychain-profile": "profile", "--keychain": "keychain", "-f": "format", "--output-format": "format",
        "--timeout": "timeout"}
FLAGS = {"--wait", "--no-wait", "--progress", "--no-progress", "-v", "--verbose", "--force",
         "--s3-acceleration", "--no-s3-acceleration"}


def notarytool_parse(args):
    values, flags, operands, index = {}, set(), [], 0
    while index < len(args):
        arg = args[index]
        name, has_value, value = arg.partition("=")
        if name in AUTH:
            if not has_value:
                index += 1
                if index >= len(args):
                    raise ValueError("Error: Missing value for '%s <%s>'" % (name, AUTH[name]))
                value = args[index]
            values[AUTH[name]] = value
        elif arg in FLAGS:
            flags.add(arg)
        elif arg.startswith("-"):
            raise ValueError("Error: Unknown option '%s'" % arg)
        else:
            operands.append(arg)
        index += 1
    return values, flags, operands


def emit(values, data, normal_lines):
    if values.get("format") == "json":
        print(json.dumps(data, separators=(",", ":")))
    else:
        for line in normal_lines:
            print(line)


def notarytool(args):
    if not args:
        err("OVERVIEW: Manage submissions to the Apple notary service")
        return 64
    command = args[0]
    try:
        values, flags, operands = notarytool_parse(args[1:])
    except ValueError as e:
        err(str(e))
        return 64
    if command not in ("submit", "log", "info", "wait", "history"):
        err("Error: Unknown subcommand '%s'" % command)
        return 64
    if "key" not in values or "key_id" not in values:
        err("Error: No authentication method was provided.")
        return 64
    problem = notary.credentials_problem(values["key"], values["key_id"], values.get("issuer"))
    failure = world.failure("notarytool", command)
    if failure == "offline":
        problem = "Error: The Internet connection appears to be offline."
    if problem:
        err(problem)
        return 1
    if command == "submit":
        if len(operands) != 1 or not os.path.isfile(operands[0]):
            err("Error: File not found: %s" % (operands[0] if operands else ""))
            return 1
        path = operands[0]
        if not image.is_image(path) and not path.endswith((".zip", ".pkg")):
            err("Error: %s is not a supported upload file format." % os.path.basename(path))
            return 1
        submission = notary.submit(path)
        if "--wait" not in flags:
            emit(values, {"id": submission["id"], "message": "Successfully uploaded file", "path": path},
                 ["Successfully uploaded file", "  id: " + submission["id"], "  path: " + path])
            return 0
        emit(values, {"id": submission["id"], "status": submission["status"], "message": "Processing complete"},
             ["Conducting pre-submission checks for %s and initiating connection to the Apple notary "
              "service..." % os.path.basename(path), "Submission ID received", "  id: " + submission["id"],
              "Successfully uploaded file", "  id: " + submission["id"], "  path: " + path,
              "Waiting for processing to complete.", "Current status: %s.....Processing complete"
              % submission["status"], "  id: " + submission["id"], "  status: " + submission["status"]])
        # A verdict, whichever, is a completed wait.
        return 0
    if command == "log":
        submission = notary.submission(operands[0]) if operands else None
        if submission is None:
            err("Error: Submission log is not available or submissionId does not exist. id: %s"
                % (operands[0] if operands else ""))
            return 1
        text = json.dumps(submission["log"], indent=2)
        if len(operands) > 1:
            with open(operands[1], "w", encoding="utf-8") as f:
                f.write(text + "\n")
            emit(values, {"id": submission["id"], "location": operands[1]},
                 ["Successfully downloaded submission log", "  id: " + submission["id"],
                  "  location: " + operands[1]])
        else:
            print(text)
        return 0
    submission = notary.submission(operands[0]) if operands else None
    if submission is None:
        err("Error: Submission does not exist or does not belong to your team.")
        return 1
    emit(values, {"id": submission["id"], "status": submission["status"], "name": submission["name"]},
         ["Successfully received submission info", "  id: " + submission["id"],
          "  name: " + submission["name"], "  status: " + submission["status"]])
    return 0


# --- stapler -----------------------------------------------------------------

TICKET = "ticket"


def ticket_holder(path):
    return os.path.join(path, "Contents", "CodeResources") if signing.kind(path) == "bundle" else path


def read_ticket(path):
    if signing.kind(path) == "bundle":
        try:
            with open(ticket_holder(path), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None
    return signing.sealing.read(path)[1].get(TICKET)


def write_ticket(path, ticket):
    if signing.kind(path) == "bundle":
        with open(ticket_holder(path), "w", encoding="utf-8") as f:
            json.dump(ticket, f)
        return
    content, trailer = signing.sealing.read(path)
    trailer[TICKET] = ticket
    signing.sealing.write(path, content, trailer)


def stapler(args):
    if not args or args[0] not in ("staple", "validate"):
        err("Usage: stapler staple [-q] [-v] path\n       stapler validate [-q] [-v] path")
        return 64
    command, rest = args[0], [a for a in args[1:] if a not in ("-q", "--quiet", "-v", "--verbose")]
    quiet = any(a in ("-q", "--quiet") for a in args[1:])
    if not rest:
        return 64
    path = rest[-1]

    def out(line):
        if not quiet:
            print(line)

    out("Processing: %s" % path)
    what = signing.kind(path) if os.path.exists(path) else None
    if what not in ("image", "bundle") or signing.record(path) is None:
        err("%s is not signed or is not a supported file format." % path)
        out("The %s action failed! Error 66." % ("staple and validate" if command == "staple" else "validate"))
        return 66
    cdhash = signing.cdhash(path)
    name = os.path.basename(path.rstrip("/"))
    if command == "staple":
        forced = world.failure("stapler", "staple")
        if forced or not notary.ticketed(cdhash):
            out('CloudKit query for %s (2/2/%s) failed due to "Record not found".' % (name, cdhash))
            out("Could not find base64 encoded ticket in response for 2/2/%s" % cdhash)
            out("The staple and validate action failed! Error 65.")
            return 65
        write_ticket(path, {"cdhash": cdhash})
        out("Processing: %s" % path)
        out("The staple and validate action worked!")
        return 0
    ticket = read_ticket(path)
    if world.failure("stapler", "validate") or not ticket:
        out("%s does not have a ticket stapled to it." % path)
        out("The validate action failed! Error 66.")
        return 66
    if ticket.get("cdhash") != cdhash or not notary.ticketed(cdhash):
        out("The validate action failed! Error 65.")
        return 65
    out("The validate action worked!")
    return 0


TOOLS = {"clang", "clang++", "lipo", "codesign"}


def main(args):
    if args and args[0] in ("--find", "-f") and len(args) > 1:
        if args[1] in TOOLS or args[1] in ("notarytool", "stapler"):
            print(DEVELOPER + "/Toolchains/XcodeDefault.xctoolchain/usr/bin/" + args[1]
                  if args[1] in ("clang", "clang++") else DEVELOPER + "/usr/bin/" + args[1])
            return 0
        err('xcrun: error: unable to find utility "%s", not a developer tool or in PATH' % args[1])
        return 72
    if args and args[0] == "--show-sdk-path":
        print(DEVELOPER + "/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk")
        return 0
    if args and args[0] == "notarytool":
        return notarytool(args[1:])
    if args and args[0] == "stapler":
        return stapler(args[1:])
    err('xcrun: error: unable to find utility "%s", not a developer tool or in PATH' % (args[0] if args else ""))
    return 72
