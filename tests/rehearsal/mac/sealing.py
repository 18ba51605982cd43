"""Where the stand-in codesign and stapler keep what they add to a file.

A real signature lives inside each Mach-O slice, in a disk image's trailer or
in a bundle's _CodeSignature folder. Here a file's signature (and a disk
image's stapled ticket) travel as a trailer behind its content, so that
copies, disk images and ditto carry them as they carry the real ones; the
content in front of the trailer is what the signature seals. (lipo -thin
therefore cuts out a slice unsigned, where a real slice keeps its own.)
"""

import hashlib
import json
import os
import struct

MAGIC = b"\0STANDIN-SIGNATURE-TRAILER\0"


def split(data):
    """(content, trailer dict) of a file's bytes."""
    if data.endswith(MAGIC) and len(data) >= len(MAGIC) + 8:
        end = len(data) - len(MAGIC)
        size = struct.unpack(">Q", data[end - 8:end])[0]
        start = end - 8 - size
        if start >= 0:
            return data[:start], json.loads(data[start:end - 8].decode())
    return data, {}


def join(content, trailer):
    if not trailer:
        return content
    blob = json.dumps(trailer, sort_keys=True).encode()
    return content + blob + struct.pack(">Q", len(blob)) + MAGIC


def read(path):
    with open(path, "rb") as f:
        return split(f.read())


def write(path, content, trailer):
    mode = os.stat(path).st_mode & 0o7777 if os.path.exists(path) else 0o644
    temp = path + ".standin-new"
    with open(temp, "wb") as f:
        f.write(join(content, trailer))
    os.chmod(temp, mode)
    os.replace(temp, path)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def cdhash(data):
    """A code directory hash: the first 20 bytes of a SHA-256, in hex."""
    return hashlib.sha256(data).hexdigest()[:40]
