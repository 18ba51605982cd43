#!/bin/sh
# macOS job step "Run the x86_64 slice's tests under Rosetta 2" (Apple
# silicon): what a translated process starts runs as x86_64 too, so every
# test runs through arch -x86_64 (CMAKE_TEST_LAUNCHER, CMake 3.29 or later),
# and each test program and what it starts runs its x86_64 slice.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

node=build/Lumivarde.app/Contents/Resources/runtime/x64/node
# shellcheck disable=SC2016 # $0 is the inner shell's: the node's path.
started=$(arch -x86_64 /bin/sh -c '"$0" -p process.arch' "$node") \
  || fail "the bundled node did not run from a shell under arch -x86_64"
[ "$started" = x64 ] || fail "a node started by an x86_64 shell ran as $started, not x64"

launcher=$(command -v arch)
cmake -S . -B build "-DCMAKE_TEST_LAUNCHER=$launcher;-x86_64" || fail "could not configure the tests' launcher"
cmake --build build || fail "the build failed"
ctest --test-dir build -N -V -R LibraryArchitecture >build/rosetta-test-commands.txt \
  || fail "ctest could not list the tests"
# An older CMake would run them natively without a word.
grep -qF "Test command: $launcher" build/rosetta-test-commands.txt \
  || fail "ctest would not run the tests through $launcher -x86_64 (CMAKE_TEST_LAUNCHER needs CMake 3.29 or later)"
ctest --test-dir build --output-on-failure -j "$(getconf _NPROCESSORS_ONLN)" \
  || fail "a test failed under Rosetta 2"
