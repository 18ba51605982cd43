#!/bin/sh
# macOS job step "Run the signed bundle in each architecture": x86_64 natively
# on Intel and under Rosetta 2 on Apple silicon, arm64 only on Apple silicon:
# the launcher's --version and --verify, and JavaScript and WebAssembly on
# the signed node, which compiles them under the hardened runtime.
# shellcheck source-path=SCRIPTDIR
set -eu
here=$(dirname "$0")
# shellcheck source=common.sh
. "$here/common.sh"
cd "$here/../.."

app=build/signed/Lumivarde.app/Contents
version=$(project_version)
runs=x86_64
if [ "$(uname -m)" = arm64 ]; then runs="x86_64 arm64"; fi
port=4391
for arch in $runs; do
  case $arch in
    x86_64) node_arch=x64 ;;
    *) node_arch=$arch ;;
  esac
  reported=$(arch "-$arch" "$app/MacOS/Lumivarde" --version) || fail "the signed launcher's --version failed as $arch"
  [ "$reported" = "$version" ] || fail "the signed launcher says $reported as $arch, not $version"
  arch "-$arch" "$app/Resources/runtime/x64/node" -e '
    if (process.arch !== process.argv[1]) process.exit(2);
    const mix = (n) => { let s = 0; for (let i = 0; i < n; i++) s = (s + i * i) % 1000003; return s; };
    for (let round = 0; round < 20; round++) mix(1e6);
    const made = new Function("a", "b", "return a * b + 1");
    const wasm = new Uint8Array([0,97,115,109,1,0,0,0,1,7,1,96,2,127,127,1,127,3,2,1,0,7,7,1,3,97,100,100,0,0,10,9,1,7,0,32,0,32,1,106,11]);
    const add = new WebAssembly.Instance(new WebAssembly.Module(wasm)).exports.add;
    let sum = 0; for (let i = 0; i < 1e6; i++) sum = add(sum, 1);
    if (sum !== 1e6 || made(6, 7) !== 43 || mix(10) !== 285) process.exit(1);' "$node_arch" \
    || fail "the signed node did not run JavaScript and WebAssembly as $arch"
  # The signed launcher starts the signed desk, confirms it and stops it.
  arch "-$arch" "$app/MacOS/Lumivarde" --verify "$port" || fail "the signed launcher's --verify failed as $arch"
  port=$((port + 1))
done
