#!/usr/bin/env bash
# Installs, builds and runs every test: the normal build (warnings as errors),
# then everything again under AddressSanitizer and UndefinedBehaviorSanitizer,
# then a Clang build of the whole tree, which checks the lock annotations and
# runs the concurrency tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The browser tests' real browser; without root they are skipped instead.
if [[ $(id -u) -eq 0 ]]; then bash scripts/install-deps.sh chromium; fi

jobs=$(getconf _NPROCESSORS_ONLN)
build() {  # build <dir> [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DLUMIVARDE_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
run_tests() {  # run_tests <dir> [ctest options...]
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

build build
run_tests build

if [[ $(uname -s) == Darwin ]]; then
  # On a Mac the tests that apply run once, natively; the sanitizer runs and
  # the cross build below belong to Linux.
  exit 0
fi

build build-asan -DCMAKE_BUILD_TYPE=Debug -DLUMIVARDE_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_tests build-asan

# Clang's -Wthread-safety, made an error like every warning, holds every file
# to its lock annotations.
bash scripts/install-deps.sh clang libclang-rt-dev
CC=clang CXX=clang++ build build-tsan -DCMAKE_BUILD_TYPE=Debug -DLUMIVARDE_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -L tsan

# The health answer decoder, fuzzed for a minute.
bash scripts/fuzz.sh 60

# The macOS build, cross-compiled: the launcher for x86_64 and macOS 11, and
# the tests that apply there, compiled only.
bash scripts/macos-cross-build.sh build-macos
