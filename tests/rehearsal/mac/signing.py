"""Code signatures on the rehearsal's Mac, shared by codesign, spctl, stapler
and the notary service.

A signed Mach-O file or disk image carries its signature record in its
trailer (sealing.py); a bundle carries it in its main executable, with
Contents/_CodeSignature/CodeResources sealing every other file (files2: a
SHA-256 for each, the target of each symbolic link), and Info.plist bound to
the signature. What a record seals is its cdhash: that of the code, and for a
bundle also of Info.plist and CodeResources.
"""

import hashlib
import os
import plistlib

from . import image, macho, sealing

FLAG_BITS = {"host": 0x1, "adhoc": 0x2, "hard": 0x100, "kill": 0x200, "expires": 0x400,
             "restrict": 0x800, "enforcement": 0x1000, "library-validation": 0x2000,
             "runtime": 0x10000, "linker-signed": 0x20000}


class NotSignable(Exception):
    pass


def kind(path):
    if os.path.isdir(path):
        return "bundle" if os.path.isfile(os.path.join(path, "Contents", "Info.plist")) else "directory"
    if image.is_image(path):
        return "image"
    if macho.is_macho_file(path):
        return "macho"
    return "file"


def info_plist(bundle):
    with open(os.path.join(bundle, "Contents", "Info.plist"), "rb") as f:
        return plistlib.load(f)


def main_executable(bundle):
    name = info_plist(bundle).get("CFBundleExecutable")
    path = os.path.join(bundle, "Contents", "MacOS", name or "")
    if not name or not os.path.isfile(path):
        raise NotSignable("bundle format unrecognized, invalid, or unsuitable")
    return path


def carrier(path):
    """The file whose trailer holds the signature of path."""
    return main_executable(path) if kind(path) == "bundle" else path


def record(path):
    try:
        return sealing.read(carrier(path))[1].get("signature")
    except (OSError, NotSignable):
        return None


def _skipped(bundle):
    executable = os.path.relpath(main_executable(bundle), bundle)
    return {executable, os.path.join("Contents", "Info.plist"),
            os.path.join("Contents", "_CodeSignature", "CodeResources"), os.path.join("Contents", "CodeResources")}


def resources(bundle):
    """files2 as CodeResources holds it: path under Contents -> hash or link."""
    sealed = {}
    skipped = _skipped(bundle)
    contents = os.path.join(bundle, "Contents")
    for folder, dirs, files in os.walk(contents):
        dirs.sort()
        for name in sorted(files) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
            full = os.path.join(folder, name)
            relative = os.path.relpath(full, bundle)
            if relative in skipped:
                continue
            key = os.path.relpath(full, contents)
            if os.path.islink(full):
                sealed[key] = {"symlink": os.readlink(full)}
            else:
                with open(full, "rb") as f:
                    sealed[key] = {"hash2": hashlib.sha256(f.read()).digest()}
    return sealed


def code_resources_path(bundle):
    return os.path.join(bundle, "Contents", "_CodeSignature", "CodeResources")


def code_content(path):
    """The bytes a signature of path seals."""
    if kind(path) == "bundle":
        content = sealing.read(main_executable(path))[0]
        with open(os.path.join(path, "Contents", "Info.plist"), "rb") as f:
            content += f.read()
        try:
            with open(code_resources_path(path), "rb") as f:
                content += f.read()
        except OSError:
            pass
        return content
    return sealing.read(path)[0]


def cdhash(path):
    return sealing.cdhash(code_content(path))


def seal(path, signature):
    """Writes signature onto path (a bundle's resources sealed first)."""
    if kind(path) == "bundle":
        os.makedirs(os.path.dirname(code_resources_path(path)), exist_ok=True)
        with open(code_resources_path(path), "wb") as f:
            plistlib.dump({"files": {}, "files2": resources(path), "rules": {}, "rules2": {}}, f)
        # A signature, stapled or not, replaces any ticket.
        ticket = os.path.join(path, "Contents", "CodeResources")
        if os.path.lexists(ticket):
            os.remove(ticket)
    signature["cdhash"] = cdhash(path)
    target = carrier(path)
    content, trailer = sealing.read(target)
    trailer.pop("ticket", None)
    trailer["signature"] = signature
    sealing.write(target, content, trailer)


def problems(path, strict=False):
    """Why the signature of path does not verify: [] when it does."""
    signature = record(path)
    if signature is None:
        return ["code object is not signed at all"]
    found = []
    if kind(path) == "bundle":
        try:
            with open(code_resources_path(path), "rb") as f:
                sealed = plistlib.load(f).get("files2", {})
        except (OSError, plistlib.InvalidFileException):
            return ["code has no resources but signature indicates they must be present"]
        current = resources(path)
        contents = os.path.join(os.path.abspath(path), "Contents")
        details = []
        for key in sorted(set(sealed) | set(current)):
            if key not in current:
                details.append("file missing: " + os.path.join(contents, key))
            elif key not in sealed:
                details.append("file added: " + os.path.join(contents, key))
            elif sealed[key] != current[key]:
                details.append("file modified: " + os.path.join(contents, key))
        if details:
            found += ["a sealed resource is missing or invalid"] + details
        if strict:
            for key, entry in current.items():
                target = entry.get("symlink")
                if target is not None:
                    resolved = os.path.normpath(os.path.join(os.path.dirname(os.path.join(contents, key)), target))
                    if os.path.isabs(target) or not resolved.startswith(os.path.abspath(path) + os.sep):
                        found.append("invalid destination for symbolic link in bundle")
    if not found and signature.get("cdhash") != cdhash(path):
        found.append("invalid signature (code or signature have been modified)")
    return found


def flags_word(flags):
    word = 0
    for name in flags:
        word |= FLAG_BITS.get(name, 0)
    return word


def flags_text(flags):
    names = [name for name in sorted(FLAG_BITS, key=FLAG_BITS.get) if name in flags]
    return "0x%x(%s)" % (flags_word(flags), ",".join(names) if names else "none")
