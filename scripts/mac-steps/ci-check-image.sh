#!/bin/sh
# macOS job step "Make the disk image and verify it mounted": a configure and
# a build after signing reach no signed bundle; the image is made from a copy
# signed just before it is packed (pack-image.sh), then attached read-only
# and checked as a user gets it, with its link to /Applications. The image is
# detached however the step ends.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

cmake -S . -B build || fail "could not configure again"
cmake --build build || fail "the build failed"
codesign --verify --strict --deep build/signed/Lumivarde.app \
  || fail "a configure and a build after signing broke the signed bundle"
sh "$here/pack-image.sh" build
set -- build/package/*.dmg
image=$1
mount=$(mktemp -d "${TMPDIR:-/tmp}/lumivarde-image.XXXXXX")
attached=
trap 'if [ -n "$attached" ]; then hdiutil detach "$mount" >/dev/null 2>&1 || true; fi; rmdir "$mount" 2>/dev/null || true' EXIT
trap 'exit 1' HUP INT TERM
hdiutil attach -nobrowse -readonly -mountpoint "$mount" "$image" || fail "could not attach $image"
attached=1
codesign --verify --strict --deep --verbose=2 "$mount/Lumivarde.app" || fail "the app in the image does not verify"
codesign --verify --strict --verbose=2 "$mount/Lumivarde.app/Contents/Resources/runtime/x64/node" \
  || fail "node in the image does not verify"
# The user drags the app onto the link to /Applications.
[ "$(readlink "$mount/Applications")" = /Applications ] || fail "the image holds no link to /Applications"
"$mount/Lumivarde.app/Contents/MacOS/Lumivarde" --version || fail "the launcher in the image does not run"
hdiutil detach "$mount" || fail "could not detach $image"
attached=
