#!/bin/sh
# macOS job step "Check node's own signature strictly, with the hardened
# runtime": under Contents/Resources the bundle's deep verification reads node
# as data, and notarization checks its own signature, in each slice.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

node=build/signed/Lumivarde.app/Contents/Resources/runtime/x64/node
for arch in x86_64 arm64; do
  codesign --verify --strict --verbose=2 --architecture "$arch" "$node" \
    || fail "node's $arch signature does not verify strictly"
  signature=$(codesign --display --verbose=2 --architecture "$arch" "$node" 2>&1) \
    || fail "codesign cannot display node's $arch signature"
  printf '%s\n' "$signature"
  printf '%s\n' "$signature" | grep -Eq 'flags=0x[0-9a-f]+\([^)]*runtime' \
    || fail "node's $arch code is signed without the hardened runtime"
  entitlements=$(codesign --display --entitlements - --architecture "$arch" "$node") \
    || fail "codesign cannot read node's $arch entitlements"
  printf '%s\n' "$entitlements"
  case "$entitlements" in
    *com.apple.security.cs.allow-jit*) ;;
    *) fail "node's $arch signature lacks allow-jit, without which V8 cannot compile" ;;
  esac
  case "$entitlements" in
    *allow-dyld-environment-variables*)
      fail "node's $arch signature has allow-dyld-environment-variables: any environment could inject code" ;;
  esac
done
