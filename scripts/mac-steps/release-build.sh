#!/bin/sh
# Release step "Build the universal bundle": configures the product alone
# with the signing identity, which the package step then signs with.
#   environment: IDENTITY (the keychain step's identity output)
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

identity=${IDENTITY:-}
[ -n "$identity" ] || fail "IDENTITY names no signing identity (the keychain step's output)"
bash scripts/install-deps.sh || fail "the build tools are missing"
cmake -S . -B build -G Ninja -DLUMIVARDE_TESTS=OFF "-DLUMIVARDE_SIGN_IDENTITY=$identity" \
  || fail "could not configure the release build"
cmake --build build || fail "the universal bundle did not build"
