#!/bin/sh
# macOS job step "Lint the property lists": the bundle's Info.plist and the
# entitlements, with plutil.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

plutil -lint build/Lumivarde.app/Contents/Info.plist macos/entitlements/*.entitlements \
  || fail "a property list does not parse"
