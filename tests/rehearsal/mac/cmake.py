"""cmake on the rehearsal's Mac: the real CMake, with the project's own
CMakeLists.txt stood in for by machine/build/CMakeLists.txt, which lays out
the bundle the real build would make (from the world's product folder, Mach-O
files made by the test) and includes the project's cmake/Release.cmake as the
real one does. So Release.cmake's sign target and CPack settings,
SignBundle.cmake and MachO.cmake run for real; only the compiling is stood in
for. Script mode (-P), -E and the other modes pass through untouched."""

import os

from . import world

HERE = os.path.dirname(os.path.abspath(__file__))
WRAPPER = os.path.join(os.path.dirname(HERE), "machine", "build")


def main(args):
    real = world.config()["tools"]["cmake"]
    args = list(args)
    source = None
    for index, arg in enumerate(args):
        if arg == "-S" and index + 1 < len(args):
            source = args[index + 1]
            args[index + 1] = WRAPPER
        elif arg.startswith("-S") and len(arg) > 2:
            source = arg[2:]
            args[index] = "-S" + WRAPPER
    if source is not None:
        args += ["-DLUMIVARDE_REHEARSAL_SOURCE=" + os.path.abspath(source),
                 "-DLUMIVARDE_REHEARSAL_PRODUCT=" + world.path("product"),
                 "-DLUMIVARDE_REHEARSAL_CMAKE_VERSION=" + world.config().get("cmake_version", "4.4.5")]
    os.execv(real, [real] + args)
