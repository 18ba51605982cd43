"""The state of the rehearsal's Mac, in the folder STANDIN_WORLD names.

  config.json  what the test set up: the machine, the keychain search list,
               the credentials Apple knows, the failures asked for
  state.json   what the tools changed since (search list, submissions,
               tickets, mounts, failures used), read and written under a lock
  calls        every stand-in call, one JSON array a line: [tool, args...]
  ran          every Mach-O run by the processor: {image, arch, args}
  programs/    the Linux program that stands for each Mach-O slice, by UUID
"""

import contextlib
import fcntl
import json
import os
import sys


def folder():
    path = os.environ.get("STANDIN_WORLD")
    if not path:
        sys.exit("the rehearsal's stand-ins need STANDIN_WORLD")
    return path


def path(*parts):
    return os.path.join(folder(), *parts)


_config = None


def config():
    global _config
    if _config is None:
        with open(path("config.json"), encoding="utf-8") as f:
            _config = json.load(f)
    return _config


def _append(name, value):
    line = (json.dumps(value) + "\n").encode()
    fd = os.open(path(name), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
    try:
        os.write(fd, line)
    finally:
        os.close(fd)


def record(tool, args):
    _append("calls", [tool] + list(args))


def record_run(image, arch, args):
    _append("ran", {"image": os.path.abspath(image), "arch": arch, "args": list(args)})


@contextlib.contextmanager
def state():
    """The mutable state, locked for the block, saved when it ends."""
    with open(path("state.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(path("state.json"), encoding="utf-8") as f:
                current = json.load(f)
        except FileNotFoundError:
            current = {}
        yield current
        temp = path("state.json.new")
        with open(temp, "w", encoding="utf-8") as f:
            json.dump(current, f, indent=1)
        os.replace(temp, path("state.json"))


def failure(tool, verb):
    """The failure the test asked of this tool and verb, if one is due.

    config "failures": [{"tool", "verb", "mode", "times"}]; without "times"
    every such call fails.
    """
    for index, entry in enumerate(config().get("failures", [])):
        if entry.get("tool") != tool or entry.get("verb", verb) != verb:
            continue
        times = entry.get("times")
        with state() as s:
            used = s.setdefault("failures_used", {})
            key = str(index)
            if times is not None and used.get(key, 0) >= times:
                continue
            used[key] = used.get(key, 0) + 1
        return entry["mode"]
    return None


def machine_arch():
    return config()["machine"]["arch"]


def rosetta_installed():
    with state() as s:
        if "rosetta" not in s:
            s["rosetta"] = bool(config()["machine"].get("rosetta", False))
        return s["rosetta"]
