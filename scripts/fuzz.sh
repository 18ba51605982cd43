#!/usr/bin/env bash
# Fuzzes the health answer decoder: builds tests/fuzz with clang, libFuzzer,
# AddressSanitizer and UndefinedBehaviorSanitizer in build-fuzz/, then runs it
# from the seed corpus for the given number of seconds (60 by default).
# Inputs it finds go to build-fuzz/corpus; a failing input is saved as
# build-fuzz/crash-* and the run exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

bash scripts/install-deps.sh clang libclang-rt-dev  # libFuzzer's runtime

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DLUMIVARDE_WERROR=ON -DLUMIVARDE_FUZZ=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target health_decode_fuzz -j "$(nproc)"

mkdir -p "$dir/corpus"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "$dir/tests/fuzz/health_decode_fuzz" "$dir/corpus" tests/fuzz/corpus \
  -max_total_time="$seconds" -max_len=8192 -timeout=10 -print_final_stats=1 \
  -dict=tests/fuzz/json.dict -artifact_prefix="$dir/"
