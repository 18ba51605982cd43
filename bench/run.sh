#!/usr/bin/env bash
# Builds the benchmark and its floors in the build folder and runs it: every
# figure of the launcher against its floor, in one run (a few minutes).
# Linux only; needs root or user namespaces for the sandbox.
#
#   bench/run.sh [build-dir]     (default: build/ beside bench/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
[[ -f $build/build.ninja || -f $build/Makefile ]] || cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" --target lumivarde_bench Lumivarde ndi_standin -j2 >/dev/null
exec "$build/bench/launcher/lumivarde_bench"
