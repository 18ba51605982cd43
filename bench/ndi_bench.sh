#!/usr/bin/env bash
# Figures for `Lumivarde --ndi`, all measured in this run against the stand-in
# runtime and the frame generator: how fast frames are drained compared with
# `cat`, how close the sends fall to the 30 Hz grid, memory and CPU.
# A benchmark, not a test: it prints figures and targets, and fails only when
# something cannot be run.
#
#   bench/ndi_bench.sh [build-dir]     (default: build/ beside bench/)
set -euo pipefail

build=${1:-$(cd "$(dirname "$0")/.." && pwd)/build}
launcher=$build/Lumivarde.app/Contents/MacOS/Lumivarde
generator=$build/tools/frame_generator
standin=$(ls "$build"/tests/ndi/libndi_standin.{so,dylib} 2>/dev/null | head -n 1 || true)
for file in "$launcher" "$generator" "$standin"; do
  [[ -n $file && -e $file ]] || { echo "missing $file: build $build first" >&2; exit 1; }
done

frame_bytes=8294400
drain_frames=${NDI_BENCH_FRAMES:-600}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ndi-bench-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

now() { perl -MTime::HiRes=time -e 'printf "%.6f\n", time'; }
# field <log> <key>: a value from the stand-in's destroy line.
field() { grep '^destroy ' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
calc() { awk "BEGIN { printf \"$1\n\", $2 }"; }

# seconds for: generator --frames N | <reader...>
time_drain() {
  local frames=$1; shift
  local start end
  start=$(now)
  "$generator" --frames "$frames" | "$@"
  end=$(now)
  calc "%.4f" "$end - $start"
}
to_null() { cat > /dev/null; }
sender() { NDI_STANDIN_LOG=$1 "$launcher" --ndi "$standin" "bench" > /dev/null 2>&1; }

echo "Lumivarde --ndi benchmark ($build)"
echo

# Drain rate: best of three, cat and the sender taking turns.
best_cat=999999 best_ndi=999999
for round in 1 2 3; do
  t=$(time_drain "$drain_frames" to_null)
  best_cat=$(calc "%.4f" "($t < $best_cat) ? $t : $best_cat")
  rm -f "$scratch/drain.log"
  t=$(time_drain "$drain_frames" sender "$scratch/drain.log")
  best_ndi=$(calc "%.4f" "($t < $best_ndi) ? $t : $best_ndi")
done
gb() { calc "%.2f" "$drain_frames * $frame_bytes / $1 / 1e9"; }
fps() { calc "%.0f" "$drain_frames / $1"; }
echo "drain, $drain_frames frames as fast as the pipe goes (best of 3):"
echo "  cat > /dev/null     $(fps "$best_cat") frames/s  $(gb "$best_cat") GB/s"
echo "  Lumivarde --ndi     $(fps "$best_ndi") frames/s  $(gb "$best_ndi") GB/s"
echo "  ratio to cat        $(calc "%.2f" "$best_cat / $best_ndi")x   (target >= 0.90x)"

# Page faults per frame read, from two drains of different length: the
# difference leaves out start-up and teardown.
short=$((drain_frames / 3))
rm -f "$scratch/short.log" "$scratch/long.log"
time_drain "$short" sender "$scratch/short.log" > /dev/null
time_drain "$drain_frames" sender "$scratch/long.log" > /dev/null
faults_short=$(field "$scratch/short.log" minor_faults)
faults_long=$(field "$scratch/long.log" minor_faults)
# Start-up varies by a few faults between runs, so a difference this small
# can come out just below zero: it reads as none.
echo "  minor page faults per frame read, steady state: $(calc "%.2f" "($faults_long - $faults_short) / ($drain_frames - $short)")   (target < 10; totals $faults_short for $short frames, $faults_long for $drain_frames)"
echo

# Real time: 300 frames paced at 30 per second, 10 s, then a little more
# input time so that the 10 s after the first send are all covered.
realtime=$scratch/realtime.log
"$generator" --frames 300 --fps 30 --linger-ms 500 | sender "$realtime"
in_ten_seconds=$(awk '/^send /{ sub("start=", "", $3); if (!first) first = $3; if ($3 - first < 299.5 * 33333333) n++ } END { print n }' "$realtime")
echo "real time, 300 frames at 30 frames/s (10 s):"
echo "  sends in 300 periods from the first $in_ten_seconds   (target 300 +- 1)"
echo "  whole run           $(field "$realtime" sends) sends over $(field "$realtime" grid_slots) grid slots, $(field "$realtime" distinct) distinct frames, $(field "$realtime" torn) torn"
echo "  grid deviation      p50 $(calc "%.3f" "$(field "$realtime" grid_p50_us) / 1000") ms  p99 $(calc "%.3f" "$(field "$realtime" grid_p99_us) / 1000") ms  max $(calc "%.3f" "$(field "$realtime" grid_max_us) / 1000") ms   (targets p99 <= 1 ms, max <= 5 ms)"
echo "  drift over the run  $(calc "%.3f" "$(field "$realtime" grid_drift_us) / 1000") ms   (target: none)"
echo "  send interval       $(calc "%.3f" "$(field "$realtime" interval_min_us) / 1000")-$(calc "%.3f" "$(field "$realtime" interval_max_us) / 1000") ms"
peak_kb=$(field "$realtime" peak_rss_kb)
load_kb=$(field "$realtime" load_rss_kb)
echo "  peak RSS            $(calc "%.1f" "$peak_kb * 1024 / 1e6") MB   (target <= 28.9 MB: three frames, 24.9 MB, + 4 MB)"
echo "                      $(calc "%.1f" "$load_kb * 1024 / 1e6") MB before the pump started (the launcher and its libraries), $(calc "%.1f" "($peak_kb - $load_kb) * 1024 / 1e6") MB the pump's own"
echo "  minor faults/send   $(field "$realtime" steady_faults_per_send) after the first second   (target < 10)"
echo "  CPU                 $(calc "%.1f" "$(field "$realtime" steady_cpu_share) * 100") % of one core after the first second"
