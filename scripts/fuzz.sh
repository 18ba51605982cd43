#!/usr/bin/env bash
# Fuzzes one reader of outside bytes: health_decode (the health answer
# decoder) or library_architecture (the Mach-O header reader). Builds its
# target in tests/fuzz with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, then runs it from its seed
# corpus, tests/fuzz/corpus/<target>/, for the given number of seconds (60 by
# default). Inputs it finds go to build-fuzz/corpus/<target>/; a failing input
# is saved as build-fuzz/<target>-crash-* and the run exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/fuzz.sh health_decode|library_architecture [seconds]"
target=${1:-}
seconds=${2:-60}
# Inputs up to about twice what the reader looks at: the decoder's 4,096-byte
# cap, the Mach-O reader's 1,032 bytes.
case $target in
  health_decode) max_len=8192 ;;
  library_architecture) max_len=2048 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh clang libclang-rt-dev  # libFuzzer's runtime

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DLUMIVARDE_WERROR=ON -DLUMIVARDE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target "${target}_fuzz" -j "$(nproc)"

mkdir -p "$dir/corpus/$target"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$dir/tests/fuzz/${target}_fuzz" "$dir/corpus/$target" "tests/fuzz/corpus/$target" \
  -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -print_final_stats=1 \
  -dict="tests/fuzz/$target.dict" -artifact_prefix="$dir/$target-"
