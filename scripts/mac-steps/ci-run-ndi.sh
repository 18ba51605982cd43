#!/bin/sh
# macOS job step "Run the signed launcher's --ndi with a separately signed
# library": the stand-in NDI runtime, signed ad hoc apart from the bundle as a
# vendor's library is, universal and x86_64 alone; on Apple silicon the
# launcher starts as arm64 and must re-run itself as x86_64 for the x86_64
# library, in the same process. Each run must print READY first.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

launcher=build/signed/Lumivarde.app/Contents/MacOS/Lumivarde
standin=build/tests/ndi/libndi_standin.dylib
libraries=build/ndi-libraries
rm -rf "$libraries"
mkdir -p "$libraries"
cp "$standin" "$libraries/universal.dylib"
lipo -thin x86_64 -output "$libraries/x86_64.dylib" "$standin" || fail "could not cut the x86_64 slice out of $standin"
codesign --force --sign - "$libraries/universal.dylib" "$libraries/x86_64.dylib" \
  || fail "could not sign the NDI stand-ins ad hoc"
kinds=universal
if [ "$(uname -m)" = arm64 ]; then kinds="universal x86_64"; fi
for kind in $kinds; do
  output=build/ndi-$kind.txt
  status=0
  build/tools/frame_generator --frames 30 --fps 30 \
    | "$launcher" --ndi "$libraries/$kind.dylib" "Lumivarde CI" >"$output" || status=$?
  cat "$output"
  [ "$status" -eq 0 ] || fail "the signed launcher's --ndi with the $kind library ended with status $status"
  [ "$(head -n 1 "$output")" = READY ] || fail "the signed launcher's --ndi with the $kind library did not print READY first"
done
