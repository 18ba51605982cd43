#!/bin/sh
# Release step "Sign the disk image": the image itself, with the Developer ID
# and a secure timestamp, then a strict verification.
#   environment: IMAGE IDENTITY
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

image=${IMAGE:?IMAGE names the disk image}
identity=${IDENTITY:?IDENTITY names the signing identity}
codesign --sign "$identity" --timestamp "$image" || fail "could not sign $image"
codesign --verify --strict --verbose=2 "$image" || fail "the signature of $image does not verify"
