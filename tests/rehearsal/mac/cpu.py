"""The rehearsal Mac's processor: runs Mach-O files, which Linux cannot.

Every Mach-O file a job's process executes reaches it (the exec shim,
macho_exec.cpp, hands it over; arch(1) calls it directly). It picks a slice
as macOS does: the one the caller asked for, else the machine's own (arm64 on
Apple silicon, x86_64 on Intel), x86_64 on Apple silicon only through
Rosetta 2, and x86_64 first for what a translated process starts. Then it
runs the Linux program that stands for that slice (world/programs/<UUID of
the slice>) with STANDIN_CPU_ARCH and STANDIN_CPU_IMAGE set, and notes the
run in world/ran.
"""

import os
import shutil
import sys

from . import macho, world

SYSTEM_SLICES = ("x86_64", "arm64")


class BadCPU(Exception):
    pass


def can_run(arch):
    machine = world.machine_arch()
    if arch == machine:
        return True
    return machine == "arm64" and arch == "x86_64" and world.rosetta_installed()


def order(requested):
    if requested:
        return requested
    if os.environ.get("STANDIN_TRANSLATED") and can_run("x86_64"):
        return ["x86_64", "arm64"]
    return [world.machine_arch()] + (["x86_64"] if world.machine_arch() == "arm64" else [])


def pick(available, requested):
    for arch in order(requested):
        wanted = "arm64" if arch == "arm64e" else arch
        if wanted in available and can_run(wanted):
            return wanted
    raise BadCPU()


def environment(arch, image):
    env = dict(os.environ)
    if arch == "x86_64" and world.machine_arch() == "arm64":
        env["STANDIN_TRANSLATED"] = "1"
    else:
        env.pop("STANDIN_TRANSLATED", None)
    if image:
        env["STANDIN_CPU_ARCH"] = arch
        env["STANDIN_CPU_IMAGE"] = os.path.abspath(image)
    else:
        env.pop("STANDIN_CPU_ARCH", None)
        env.pop("STANDIN_CPU_IMAGE", None)
    return env


def run(path, args, requested=None):
    """Replaces this process with path's code; returns only on failure, with
    the reason."""
    if not macho.is_macho_file(path):
        # The system's own programs, universal on every Mac.
        arch = pick(SYSTEM_SLICES, requested)
        os.execve(path, [path] + list(args), environment(arch, None))
    slices = macho.read(path)
    arch = pick([s.arch for s in slices], requested)
    chosen = next(s for s in slices if s.arch == arch)
    program = world.path("programs", chosen.uuid() or "none")
    if not os.path.exists(program):
        raise FileNotFoundError("the rehearsal has no program for the %s code of %s" % (arch, path))
    world.record_run(path, arch, args)
    os.execve(program, [program] + list(args), environment(arch, path))


def main(argv):
    """cpu <Mach-O path> <args...>: an exec of that file."""
    path, args = argv[0], argv[1:]
    try:
        run(path, args)
    except BadCPU:
        print("%s: Bad CPU type in executable" % path, file=sys.stderr)
        return 126
    except (OSError, macho.NotMachO) as e:
        print("%s: %s" % (path, e), file=sys.stderr)
        return 126
    return 126


def which(name):
    return name if "/" in name else shutil.which(name)
