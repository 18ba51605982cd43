#!/bin/sh
# Step "Pack the bundle, signed with a timestamp, into the disk image" of the
# release, and the packing in the macOS job's image step: cpack in the build
# folder, which signs the copy it stages (cmake/SignBundle.cmake) and makes
# the disk image with hdiutil. hdiutil now and then fails with "Resource
# busy" on hosted runners: only that is retried, up to five attempts. Hands
# on IMAGE, the one disk image in <build>/package; given VERSION, it must be
# that version's.
#   usage: pack-image.sh [build folder]      (default: build)
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

build=${1:-build}
[ -f "$build/CPackConfig.cmake" ] || fail "$build is no configured build folder"
rm -f "$build"/package/*.dmg
log=$build/cpack.log
attempt=1
while :; do
  status=0
  (cd "$build" && cpack) >"$log" 2>&1 || status=$?
  cat "$log"
  [ "$status" -ne 0 ] || break
  grep -q 'Resource busy' "$log" || fail "cpack failed (exit $status); only hdiutil's \"Resource busy\" is retried"
  [ "$attempt" -lt 5 ] || fail "hdiutil was still \"Resource busy\" after $attempt attempts"
  pause=$((attempt * 10))
  echo "hdiutil was \"Resource busy\": packing again in $pause s"
  sleep "$pause"
  attempt=$((attempt + 1))
done

set -- "$build"/package/*.dmg
if [ "$#" -ne 1 ] || [ ! -f "$1" ]; then fail "cpack made no single disk image in $build/package"; fi
image=$1
if [ -n "${VERSION:-}" ] && [ "$image" != "$build/package/Lumivarde-$VERSION-macos-universal.dmg" ]; then
  fail "the disk image $image is not that of version $VERSION"
fi
echo "disk image: $image"
hand_on IMAGE "$image"
