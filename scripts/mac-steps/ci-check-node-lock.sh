#!/bin/sh
# macOS job step "Check the lock against the Node.js release's own
# checksums": both SHA-256 values of cmake/node-release.lock must be the ones
# the release's SHASUMS256.txt gives for its darwin-x64 and darwin-arm64
# archives.
#   environment: NODE_DIST (optional; default https://nodejs.org/dist)
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

dist=${NODE_DIST:-https://nodejs.org/dist}
version=$(node_lock version)
[ -n "$version" ] || fail "cmake/node-release.lock names no version"
mkdir -p build
sums=build/SHASUMS256.txt
curl -fsSL --retry 3 -o "$sums" "$dist/v$version/SHASUMS256.txt" \
  || fail "could not fetch $dist/v$version/SHASUMS256.txt"
for arch in x64 arm64; do
  sha256=$(node_lock "darwin_${arch}_sha256")
  grep -Fx "$sha256  node-v$version-darwin-$arch.tar.gz" "$sums" \
    || fail "the darwin-$arch SHA-256 of cmake/node-release.lock is not the one Node.js $version's SHASUMS256.txt gives"
done
