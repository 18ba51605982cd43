#!/bin/sh
# Release step "Require the tag to name the project's version": the tag must
# be v<version> for the version in CMakeLists.txt; hands on VERSION.
#   usage: release-version.sh [tag]      (default: GITHUB_REF_NAME)
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

tag=${1:-${GITHUB_REF_NAME:-}}
[ -n "$tag" ] || fail "no tag to release: give it as the argument (or GITHUB_REF_NAME)"
version=$(project_version)
[ -n "$version" ] || fail "CMakeLists.txt names no project version"
[ "$tag" = "v$version" ] || fail "tag $tag does not name version $version of CMakeLists.txt"
hand_on VERSION "$version"
