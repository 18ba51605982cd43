"""Disk images of the rehearsal's Mac: a header line naming the format and the
volume, then the volume's files as a tar archive (symbolic links, modes and
the signatures in the files kept). A signature of the image itself and a
stapled ticket travel in its trailer (sealing.py), as a real one's do in the
image."""

import io
import json
import os
import stat
import tarfile

from . import sealing

MAGIC = b"STANDIN-UDIF 1\n"


def is_image(path):
    try:
        with open(path, "rb") as f:
            return f.read(len(MAGIC)) == MAGIC
    except OSError:
        return False


def create(source, target, volume, image_format):
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(os.listdir(source)):
            tar.add(os.path.join(source, name), arcname=name, recursive=True)
    header = json.dumps({"format": image_format, "volume": volume}).encode() + b"\n"
    with open(target, "wb") as f:
        f.write(MAGIC + header + buffer.getvalue())


def read(path):
    """(header dict, tar bytes, trailer dict)."""
    content, trailer = sealing.read(path)
    if not content.startswith(MAGIC):
        raise ValueError("not a disk image")
    rest = content[len(MAGIC):]
    line, _, archive = rest.partition(b"\n")
    return json.loads(line.decode()), archive, trailer


def convert(source, target, image_format):
    header, archive, _ = read(source)
    header["format"] = image_format
    with open(target, "wb") as f:
        f.write(MAGIC + json.dumps(header).encode() + b"\n" + archive)


def extract(path, destination, read_only):
    _, archive, _ = read(path)
    with tarfile.open(fileobj=io.BytesIO(archive), mode="r") as tar:
        if hasattr(tarfile, "tar_filter"):
            # The "tar" filter keeps the link to /Applications.
            tar.extractall(destination, filter="tar")
        else:
            tar.extractall(destination)
    if read_only:
        for folder, dirs, files in os.walk(destination):
            for name in files + dirs:
                full = os.path.join(folder, name)
                if not os.path.islink(full):
                    mode = os.stat(full).st_mode
                    os.chmod(full, mode & ~(stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH))


def make_writable(root):
    for folder, dirs, files in os.walk(root):
        for name in files + dirs:
            full = os.path.join(folder, name)
            if not os.path.islink(full):
                os.chmod(full, os.stat(full).st_mode | stat.S_IWUSR)
    if os.path.isdir(root):
        os.chmod(root, os.stat(root).st_mode | stat.S_IWUSR)
