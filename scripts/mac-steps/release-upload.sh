#!/bin/sh
# Release step "Upload the disk image as the release's file": the image, and
# nothing else, as the release of the tag, which must already be on GitHub.
#   environment: IMAGE VERSION GITHUB_REF_NAME (the tag) GH_TOKEN
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

image=${IMAGE:?IMAGE names the disk image}
version=${VERSION:?VERSION names the version released}
tag=${GITHUB_REF_NAME:?GITHUB_REF_NAME names the tag}
gh release create "$tag" "$image" --verify-tag --title "Lumivarde $version" \
  || fail "could not make the release of $tag with $image"
