"""security(1): the keychain commands the release uses, with the output and
the errors of Apple's SecurityTool (sec_error: "security: <what>: <reason>",
the exit status the OSStatus truncated to a byte)."""

import os
import sys

from . import keychain, world
from .keychain import KeychainError
from .options import UsageError, getopt

USAGES = {
    "list-keychains": "list-keychains [-h] [-d user|system|common|dynamic] [-s [keychain...]]",
    "create-keychain": "create-keychain [-hP] [-p password] [keychain...]",
    "delete-keychain": "delete-keychain [-h] [keychain...]",
    "unlock-keychain": "unlock-keychain [-hu] [-p password] [keychain]",
    "set-keychain-settings": "set-keychain-settings [-hlu] [-t timeout] [keychain]",
    "import": "import inputfile [-k keychain] [-t type] [-f format] [-w] [-P passphrase] [options...]",
    "set-key-partition-list": "set-key-partition-list [-S partition-list] [-k password] [options...] [keychain]",
    "find-identity": "find-identity [-h] [-p policy] [-s string] [-v] [keychain...]",
    "default-keychain": "default-keychain [-h] [-d user|system|common|dynamic] [-s [keychain]]",
}


def error(text):
    print("security: " + text, file=sys.stderr)


def status_exit(status):
    return status[0] & 0xFF


def display(path):
    sys.stdout.write('    "%s"\n' % path)


def list_keychains(args):
    opts, rest = getopt(args, "d:hs")
    domain, setting = "user", False
    for letter, value in opts:
        if letter == "d":
            for name in ("user", "system", "common", "dynamic"):
                if name.startswith(value):
                    domain = name
                    break
            else:
                error("Invalid domain: %s" % value)
                return 2
        elif letter == "s":
            setting = True
        else:
            return 2
    key = "search_list" if domain == "user" else "search_list_" + domain
    with world.state() as s:
        if domain == "user":
            current = keychain.search_list(s)
        else:
            current = s.setdefault(key, list(world.config().get(key, [])))
        if setting:
            s[key] = [keychain.resolve(name) for name in rest]
            return 0
        if rest:
            return 2
        for path in current:
            display(path)
    return 0


def create_keychain(args):
    opts, rest = getopt(args, "hPp:")
    password = None
    for letter, value in opts:
        if letter == "p":
            password = value
        elif letter == "P":
            error("SecKeychainCreate: %s" % keychain.INTERACTION_NOT_ALLOWED[1])
            return status_exit(keychain.INTERACTION_NOT_ALLOWED)
        else:
            return 2
    if not rest or password is None:
        # Prompting needs a terminal, which a job has not.
        error("SecKeychainCreate: %s" % keychain.INTERACTION_NOT_ALLOWED[1])
        return status_exit(keychain.INTERACTION_NOT_ALLOWED)
    result = 0
    for name in rest:
        path = keychain.resolve(name)
        if os.path.exists(path):
            error("SecKeychainCreate %s: %s" % (name, keychain.DUPLICATE_KEYCHAIN[1]))
            result = status_exit(keychain.DUPLICATE_KEYCHAIN)
            continue
        if not os.path.isdir(os.path.dirname(path)):
            error("SecKeychainCreate %s: UNIX[No such file or directory]" % name)
            result = 1
            continue
        keychain.save(path, keychain.new_keychain(password))
        # "Create keychains and add them to the search list."
        with world.state() as s:
            listed = keychain.search_list(s)
            if path not in listed:
                listed.append(path)
    return result


def delete_keychain(args):
    opts, rest = getopt(args, "h")
    if opts or not rest:
        return 2
    for name in rest:
        path = keychain.resolve(name)
        try:
            keychain.load(path)
        except KeychainError as e:
            error("SecKeychainDelete: %s" % e)
            return status_exit(e.status)
        os.remove(path)
        with world.state() as s:
            for key in [k for k in s if k.startswith("search_list")]:
                s[key] = [p for p in s[key] if p != path]
            keychain.search_list(s)[:] = [p for p in keychain.search_list(s) if p != path]
    return 0


def unlock_keychain(args):
    opts, rest = getopt(args, "hup:")
    password = None
    for letter, value in opts:
        if letter == "p":
            password = value
        elif letter != "u":
            return 2
    if len(rest) > 1:
        return 2
    name = rest[0] if rest else keychain.default_keychain()
    path = keychain.resolve(name)
    try:
        data = keychain.load(path)
        if password is None:
            raise KeychainError(keychain.INTERACTION_NOT_ALLOWED)
        if keychain.password_hash(password) != data["password"]:
            raise KeychainError(keychain.AUTH_FAILED)
    except KeychainError as e:
        error("SecKeychainUnlock %s: %s" % (name, e))
        return status_exit(e.status)
    data["locked"] = False
    keychain.save(path, data)
    return 0


def set_keychain_settings(args):
    opts, rest = getopt(args, "hlut:")
    settings = {"lock_on_sleep": False, "timeout": None}
    for letter, value in opts:
        if letter == "l":
            settings["lock_on_sleep"] = True
        elif letter == "u":
            settings["timeout"] = settings["timeout"] or 300
        elif letter == "t":
            settings["timeout"] = int(value)
        else:
            return 2
    if len(rest) > 1:
        return 2
    name = rest[0] if rest else keychain.default_keychain()
    path = keychain.resolve(name)
    try:
        data = keychain.load(path)
    except KeychainError as e:
        error("SecKeychainSetSettings %s: %s" % (name, e))
        return status_exit(e.status)
    data["settings"] = settings
    keychain.save(path, data)
    return 0


def import_items(args):
    if len(args) < 1 or args[0].startswith("-"):
        return 2
    in_file = args[0]
    opts, rest = getopt(args[1:], "k:t:f:P:wxa:hAT:")
    if rest:
        return 2
    target, passphrase, apps = None, None, []
    for letter, value in opts:
        if letter == "k":
            target = value
        elif letter == "P":
            passphrase = value
        elif letter == "T":
            apps.append(value)
    if not os.path.isfile(in_file):
        error("Error reading infile %s: %s" % (in_file, os.strerror(2)))
        return 1
    path = keychain.resolve(target or keychain.default_keychain())
    try:
        data = keychain.load(path)
        if data["locked"]:
            raise KeychainError(keychain.INTERACTION_NOT_ALLOWED)
        if passphrase is None:
            raise KeychainError(keychain.INTERACTION_NOT_ALLOWED)
        identities, certificates = keychain.read_pkcs12(in_file, passphrase)
    except KeychainError as e:
        error("SecKeychainItemImport: %s" % e)
        return 1
    if not identities and not certificates:
        error("No keychain items found")
        return 1
    for identity in identities:
        identity["key"]["trusted_apps"] = apps
        data["identities"] = [i for i in data["identities"] if i["sha1"] != identity["sha1"]] + [identity]
    for cert in certificates:
        data["certificates"] = [c for c in data["certificates"] if c["sha1"] != cert["sha1"]] + [cert]
    keychain.save(path, data)
    for count, one, many in ((len(identities), "identity", "identities"),
                             (len(certificates), "certificate", "certificates")):
        if count:
            print("%d %s imported." % (count, one if count == 1 else many))
    return 0


def set_key_partition_list(args):
    opts, rest = getopt(args, ":a:c:dD:ej:k:l:rsS:t:uvw")
    partitions, password, signing = None, None, False
    for letter, value in opts:
        if letter == "S":
            partitions = value
        elif letter == "k":
            password = value
        elif letter == "s":
            signing = True
    if len(rest) > 1 or partitions is None:
        return 2
    name = rest[0] if rest else keychain.default_keychain()
    path = keychain.resolve(name)
    try:
        data = keychain.load(path)
    except KeychainError:
        error('couldn\'t open "%s"' % name)
        return 1
    if password is None or keychain.password_hash(password) != data["password"]:
        error("SecKeychainUnlock: %s" % (keychain.AUTH_FAILED[1] if password is not None
                                          else keychain.INTERACTION_NOT_ALLOWED[1]))
        return 1
    data["locked"] = False
    for identity in data["identities"]:
        if signing and not identity["key"].get("can_sign"):
            continue
        identity["key"]["partition_ids"] = partitions.split(",")
        sys.stdout.write('keychain: "%s"\nversion: 512\nclass: 0x00000010 \nattributes:\n'
                         '    0x00000001 <blob>="%s"\n    0x00000002 <blob>=<NULL>\n'
                         '    0x00000006 <blob>=0x%s\n' % (path, identity["label"], identity["sha1"]))
    keychain.save(path, data)
    return 0


POLICIES = {"codesigning": "Code Signing", "basic": "X.509 Basic"}


def find_identity(args):
    opts, rest = getopt(args, "hp:s:v")
    policies, valid_only, name = [], False, None
    for letter, value in opts:
        if letter == "p":
            if value not in POLICIES:
                error("Invalid policy: %s" % value)
                return 2
            policies.append(value)
        elif letter == "v":
            valid_only = True
        elif letter == "s":
            name = value
        else:
            return 2
    with world.state() as s:
        paths = [keychain.resolve(k) for k in rest] if rest else list(keychain.search_list(s))
    identities = []
    for path in paths:
        try:
            identities += keychain.load(path)["identities"]
        except KeychainError:
            continue
    if name:
        print('Looking for identities matching "%s"' % name)
        identities = [i for i in identities if name in i["label"]]
    for policy in policies or ["basic"]:
        def matching(identity):
            return policy == "basic" or identity.get("codesigning")

        def line(index, identity, with_error):
            problem = keychain.trust_error(identity) if with_error else None
            sys.stdout.write('%3d) %s "%s"%s\n' % (index, identity["sha1"], identity["label"],
                                                   " (%s)" % problem if problem else ""))

        candidates = [i for i in identities if matching(i)]
        if not valid_only:
            sys.stdout.write("\nPolicy: %s\n  Matching identities\n" % POLICIES[policy])
            for index, identity in enumerate(candidates, 1):
                line(index, identity, True)
            sys.stdout.write("     %d identities found\n\n  Valid identities only\n" % len(candidates))
        valid = [i for i in candidates if keychain.trust_error(i) is None]
        for index, identity in enumerate(valid, 1):
            line(index, identity, False)
        sys.stdout.write("     %d valid identities found\n" % len(valid))
    return 0


def default_keychain(args):
    opts, rest = getopt(args, "d:hs")
    if opts or rest:
        return 2
    path = keychain.default_keychain()
    if path:
        display(path)
    return 0


COMMANDS = {
    "list-keychains": list_keychains, "create-keychain": create_keychain, "delete-keychain": delete_keychain,
    "unlock-keychain": unlock_keychain, "set-keychain-settings": set_keychain_settings,
    "import": import_items, "set-key-partition-list": set_key_partition_list,
    "find-identity": find_identity, "default-keychain": default_keychain,
}


def main(args):
    if not args or args[0] not in COMMANDS:
        print("security: unknown command \"%s\"" % (args[0] if args else ""), file=sys.stderr)
        return 2
    try:
        result = COMMANDS[args[0]](args[1:])
    except UsageError as e:
        error(str(e))
        result = 2
    if result == 2:
        print("Usage: %s" % USAGES[args[0]], file=sys.stderr)
    return result
