#!/bin/sh
# macOS job step "Check both slices' architecture and minimum system": the
# launcher is x86_64 and arm64, each for macOS 13.5, as Info.plist says; the
# bundled node is the locked official release, both slices for macOS 13.5 or
# older, linking nothing but the system's libraries.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

# PlistBuddy lives outside the command search path.
PATH=$PATH:/usr/libexec
app=build/Lumivarde.app/Contents
launcher=$app/MacOS/Lumivarde
node=$app/Resources/runtime/x64/node

archs=$(lipo -archs "$launcher") || fail "lipo cannot read the launcher"
[ "$archs" = "x86_64 arm64" ] || fail "the launcher holds $archs, not x86_64 arm64"
minimum=$(PlistBuddy -c 'Print :LSMinimumSystemVersion' "$app/Info.plist") \
  || fail "Info.plist gives no LSMinimumSystemVersion"
[ "$minimum" = 13.5 ] || fail "Info.plist's LSMinimumSystemVersion is $minimum, not 13.5"
for arch in x86_64 arm64; do
  commands=$(otool -arch "$arch" -l "$launcher") || fail "otool cannot read the launcher's $arch code"
  printf '%s\n' "$commands" | grep -A4 LC_BUILD_VERSION | tee "build/build-version-$arch.txt"
  grep -Eq 'minos 13\.5$' "build/build-version-$arch.txt" \
    || fail "the launcher's $arch code does not name macOS 13.5 as its minimum"
done
cmake -DFILE="$launcher" -DEXPECT_ARCHS=x86_64,arm64 -DEXPECT_MINOS=13.5 -P cmake/MachO.cmake \
  || fail "the launcher's load commands are not those of x86_64 and arm64 code for macOS 13.5"

# The bundled node: the two official builds that the lock names, joined.
archs=$(lipo -archs "$node") || fail "lipo cannot read the bundled node"
[ "$archs" = "x86_64 arm64" ] || fail "the bundled node holds $archs, not x86_64 arm64"
cmake -DFILE="$node" -DEXPECT_ARCHS=x86_64,arm64 -DMAX_MINOS=13.5 -P cmake/MachO.cmake \
  || fail "a slice of the bundled node needs a macOS newer than 13.5"
locked=v$(node_lock version)
reported=$("$node" --version) || fail "the bundled node does not run"
[ "$reported" = "$locked" ] || fail "the bundled node is $reported, not the $locked that cmake/node-release.lock names"
for arch in x86_64 arm64; do
  libraries=$(otool -arch "$arch" -L "$node") || fail "otool cannot read the bundled node's $arch code"
  printf '%s\n' "$libraries" | tail -n +2 | tee "build/node-libraries-$arch.txt"
  grep -q '/usr/lib/libSystem\.B\.dylib ' "build/node-libraries-$arch.txt" \
    || fail "otool listed no libSystem for the bundled node's $arch code"
  if grep -Ev '^[[:space:]]+(/usr/lib/|/System/Library/)' "build/node-libraries-$arch.txt"; then
    fail "the bundled node's $arch code links libraries from outside the system (above)"
  fi
done
