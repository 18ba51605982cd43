#!/usr/bin/env bash
# Installs what building and testing need on Debian, as root, only what is missing.
# Further package names given as arguments are installed too (the fuzzer's
# clang, the browser tests' Chromium).
set -euo pipefail

if [[ $(uname -s) == Darwin ]]; then
  # On a Mac nothing is installed: Xcode's command line tools bring the
  # compiler and the SDK (with libcurl's and zlib's headers), and the build
  # fetches GoogleTest, nlohmann/json and Node.js itself, pinned
  # (cmake/Dependencies.cmake). CMake and Ninja are tools, any build of which
  # serves on either kind of Mac.
  missing=()
  xcrun --find clang++ >/dev/null 2>&1 || missing+=("Xcode's command line tools (xcode-select --install)")
  command -v cmake >/dev/null 2>&1 || missing+=("CMake 3.21 or later (cmake.org's macOS download)")
  command -v ninja >/dev/null 2>&1 || missing+=("Ninja (ninja-build's ninja-mac.zip)")
  if ((${#missing[@]})); then
    printf 'missing: %s\n' "${missing[@]}" >&2
    exit 1
  fi
  exit 0
fi

# python3 brings plistlib, the tests' real property-list parser. The rehearsal
# of the Mac jobs reads the workflows with python3-yaml, its stand-in keychain
# reads .p12 files with openssl, and the step scripts are linted with
# shellcheck (and run by dash, which every Debian has).
packages=(g++ cmake ninja-build pkg-config libcurl4-openssl-dev nlohmann-json3-dev
          libgtest-dev zlib1g-dev nodejs curl procps python3 python3-yaml openssl shellcheck)
packages+=("$@")
# The macOS cross-build installs Zig with npm; Debian's nodejs comes without it.
command -v npm >/dev/null 2>&1 || packages+=(npm)
# It joins its x86_64 and arm64 launchers with llvm-lipo, from Debian's LLVM.
packages+=(llvm)

# On a machine that has just booted, unattended upgrades hold dpkg's lock for
# minutes. apt-get waits for it, this many seconds at most, instead of
# failing at once; of its output only the first line saying that it waits,
# and what for, is shown.
lock_wait=${LUMIVARDE_APT_LOCK_WAIT:-900}
apt_get() {
  apt-get -q -o DPkg::Lock::Timeout="$lock_wait" "$@" | awk -v bound="$lock_wait" '
    /^Waiting for cache lock: / && !shown++ {
      sub(/^Waiting for cache lock: /, "")
      print "waiting up to " bound " s for the package lock: " $0
      fflush()
    }'
}

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update
  apt_get install -y --no-install-recommends "${missing[@]}"
fi
