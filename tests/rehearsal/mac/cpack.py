"""cpack with CPack's DragNDrop generator, which exists only in CMake on a
Mac: what cmCPackGenerator and cmCPackDragNDropGenerator do, in their order
and with their messages. It reads the build's real CPackConfig.cmake,
installs the project into the staging folder with the real CMake, runs the
pre-build scripts (Release.cmake's signing of the staged bundle) with it, adds
the link to /Applications, then makes the image with hdiutil (the stand-in
first on PATH) as CPack does: sync, create -srcfolder into temp.dmg, convert
to the final format; a failed hdiutil's output follows CPack's error."""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile

from . import world

WANTED = ["CPACK_GENERATOR", "CPACK_PACKAGE_NAME", "CPACK_PACKAGE_FILE_NAME", "CPACK_PACKAGE_DIRECTORY",
          "CPACK_DMG_VOLUME_NAME", "CPACK_DMG_FORMAT", "CPACK_DMG_FILESYSTEM",
          "CPACK_DMG_DISABLE_APPLICATIONS_SYMLINK", "CPACK_PRE_BUILD_SCRIPTS", "CPACK_TOPLEVEL_TAG",
          "CPACK_INSTALL_CMAKE_PROJECTS"]


def log(text):
    print("CPack: " + text, flush=True)


def error(text):
    print("CPack Error: " + text, flush=True)


def read_config(cmake, path):
    with tempfile.NamedTemporaryFile("w", suffix=".cmake", delete=False) as script:
        script.write('include("%s")\n' % path)
        for name in WANTED:
            script.write('message("%s=${%s}")\n' % (name, name))
    try:
        result = subprocess.run([cmake, "-P", script.name], capture_output=True, text=True)
    finally:
        os.unlink(script.name)
    values = {}
    for line in result.stderr.splitlines():
        name, _, value = line.partition("=")
        if name in WANTED:
            values[name] = value
    return values


def is_on(value):
    return value.upper() in ("1", "ON", "YES", "TRUE", "Y")


def run(command):
    """Runs a command as cmSystemTools::RunSingleCommand with its output
    captured does: (succeeded, output)."""
    result = subprocess.run(shlex.split(command), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return result.returncode == 0, result.stdout


def main(args):
    cmake = world.config()["tools"]["cmake"]
    config = "CPackConfig.cmake"
    index = 0
    while index < len(args):
        if args[index] == "--config":
            index += 1
            config = args[index]
        elif args[index] in ("-G", "-C", "-B", "-D", "-P", "-R"):
            print("cpack option %s is not rehearsed" % args[index], file=sys.stderr)
            return 1
        index += 1
    if not os.path.isfile(config):
        error("Cannot find CPack config file: \"%s\"" % os.path.abspath(config))
        return 1
    values = read_config(cmake, os.path.abspath(config))
    project = values.get("CPACK_PACKAGE_NAME", "")
    if values.get("CPACK_GENERATOR") != "DragNDrop":
        error("the rehearsal's cpack makes disk images (DragNDrop) only, not %s" % values.get("CPACK_GENERATOR"))
        return 1
    hdiutil = shutil.which("hdiutil")
    sync = shutil.which("sync")
    if not hdiutil:
        error("Cannot locate hdiutil command")
        return 1
    log("Create package using DragNDrop")
    name = values["CPACK_PACKAGE_FILE_NAME"]
    toplevel = os.path.join(values["CPACK_PACKAGE_DIRECTORY"], "_CPack_Packages",
                            values.get("CPACK_TOPLEVEL_TAG") or "Darwin", "DragNDrop")
    staging = os.path.join(toplevel, name)
    shutil.rmtree(toplevel, ignore_errors=True)

    log("Install projects")
    build_dir = values.get("CPACK_INSTALL_CMAKE_PROJECTS", "").split(";")[0] or os.getcwd()
    log("- Install project: %s []" % project)
    os.makedirs(staging)
    result = subprocess.run([cmake, "--install", build_dir, "--prefix", staging], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        sys.stdout.write(result.stdout)
        error("Problem running install command")
        error("Error when generating package: %s" % project)
        return 1
    failed = False
    for script in [s for s in values.get("CPACK_PRE_BUILD_SCRIPTS", "").split(";") if s]:
        log("Executing pre-build script: %s" % script)
        sys.stdout.flush()
        status = subprocess.run([cmake, "-DCPACK_TEMPORARY_DIRECTORY=" + staging,
                                 "-DCPACK_TOPLEVEL_DIRECTORY=" + toplevel, "-P", script]).returncode
        # A FATAL_ERROR marks the run failed; CPack still packs, then reports.
        failed = failed or status != 0
    log("Create package")
    if not is_on(values.get("CPACK_DMG_DISABLE_APPLICATIONS_SYMLINK", "")):
        os.symlink("/Applications", os.path.join(staging, "Applications"))
    ok, output = run(sync)
    if not ok:
        error("Error running sync command.\n" + output)
        return finish(project)
    temp_image = os.path.join(toplevel, "temp.dmg")
    volume = values.get("CPACK_DMG_VOLUME_NAME") or name
    command = '%s create -ov -srcfolder "%s" -volname "%s" -fs "%s" -format UDZO "%s"' % (
        hdiutil, staging, volume, values.get("CPACK_DMG_FILESYSTEM") or "HFS+", temp_image)
    ok, output = run(command)
    if not ok:
        error("Error executing: " + command)
        error("Error generating temporary disk image.\n" + output)
        return finish(project)
    package = os.path.join(toplevel, name + ".dmg")
    command = '%s convert "%s" -format %s -imagekey zlib-level=9 -o "%s"' % (
        hdiutil, temp_image, values.get("CPACK_DMG_FORMAT") or "UDZO", package)
    ok, output = run(command)
    if not ok:
        error("Error executing: " + command)
        error("Error compressing disk image.\n" + output)
        return finish(project)
    if failed:
        return finish(project)
    destination = os.path.join(values["CPACK_PACKAGE_DIRECTORY"], name + ".dmg")
    shutil.copy2(package, destination)
    log("- package: %s generated." % destination)
    return 0


def finish(project):
    error("Problem compressing the directory")
    error("Error when generating package: %s" % project)
    return 1
