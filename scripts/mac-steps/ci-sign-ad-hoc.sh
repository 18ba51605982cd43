#!/bin/sh
# macOS job step "Sign a copy ad hoc with the hardened runtime": the sign
# target signs build/signed/Lumivarde.app ad hoc, which must carry the
# launcher's entitlements and the hardened runtime.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

cmake -S . -B build -DLUMIVARDE_SIGN_IDENTITY=- || fail "could not configure ad hoc signing"
cmake --build build --target sign || fail "the sign target failed"
app=build/signed/Lumivarde.app
entitlements=$(codesign --display --entitlements - "$app") || fail "codesign cannot read the signed bundle's entitlements"
printf '%s\n' "$entitlements"
case "$entitlements" in
  *com.apple.security.cs.disable-library-validation*) ;;
  *) fail "the signed bundle lacks the launcher's entitlements (disable-library-validation)" ;;
esac
signature=$(codesign --display --verbose=2 "$app" 2>&1) || fail "codesign cannot display the signed bundle's signature"
printf '%s\n' "$signature"
printf '%s\n' "$signature" | grep -Eq 'flags=0x[0-9a-f]+\([^)]*runtime' \
  || fail "the signed bundle lacks the hardened runtime"
