#!/bin/sh
# macOS job step "Make sure x86_64 code runs (Rosetta 2 on Apple silicon)":
# installs Rosetta 2 on an Apple silicon Mac that lacks it (sudo), then runs
# x86_64 code.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"

if [ "$(uname -m)" = arm64 ] && ! arch -x86_64 /usr/bin/true 2>/dev/null; then
  echo "x86_64 code does not run yet: installing Rosetta 2"
  sudo softwareupdate --install-rosetta --agree-to-license || fail "could not install Rosetta 2"
fi
arch -x86_64 /usr/bin/true || fail "x86_64 code does not run on this Mac"
