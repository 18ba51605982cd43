// The NDI sender against a bare reader with the same buffers and pipe.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_process.h"
#include "run_process.h"

namespace bench {
namespace {

constexpr double frameBytes = 8'294'400;

std::vector<std::string> producer(int frames, int fps = 0) {
  return {BENCH_VMSPLICE_PRODUCER, std::to_string(frames), std::to_string(fps)};
}
std::vector<std::string> sender(const std::string& runtime = BENCH_NULL_RUNTIME) {
  return {LUMIVARDE_LAUNCHER, "--ndi", runtime, "bench"};
}
const std::vector<std::string> bareReader = {BENCH_BARE_READER};

double framesPerSecond(int frames, const Outcome& o) { return frames / (o.wallMs / 1e3); }

void check(const Outcome& o, const char* what) {
  if (o.exitCode != 0) std::printf("  ! %s ended with status %d\n", what, o.exitCode);
}

// Returns the peak RSS of both readers from the 300-frame drains.
void drain(int frames, int rounds, std::vector<double>* senderRss, std::vector<double>* bareRss) {
  std::vector<double> fed, ndi, bare, cat, ndiFaults, bareFaults;
  for (int round = 0; round < rounds; ++round) {
    fed.push_back(framesPerSecond(frames, run({producer(frames), {BENCH_SPLICE_SINK}})));
    const Outcome s = run({producer(frames), sender()});
    const Outcome b = run({producer(frames), bareReader});
    Pipeline toNull(producer(frames), {"/bin/cat"});
    toNull.keepOutput = false;
    const Outcome c = run(toNull);
    check(s, "the sender");
    check(b, "the bare reader");
    ndi.push_back(framesPerSecond(frames, s));
    bare.push_back(framesPerSecond(frames, b));
    cat.push_back(framesPerSecond(frames, c));
    ndiFaults.push_back(static_cast<double>(s.minorFaults));
    bareFaults.push_back(static_cast<double>(b.minorFaults));
    if (senderRss) senderRss->push_back(static_cast<double>(s.peakRssKb) / 1024);
    if (bareRss) bareRss->push_back(static_cast<double>(b.peakRssKb) / 1024);
  }
  std::printf("drain, %d frames (%.1f GB) as fast as they come, start-up included, %d interleaved rounds:\n",
              frames, frames * frameBytes / 1e9, rounds);
  const double fastest = std::max({spreadOf(ndi).max, spreadOf(bare).max, spreadOf(cat).max});
  const double feedRatio = spreadOf(fed).min / fastest;
  std::printf("  feeder check: vmsplice producer %.0f frames/s at its slowest, fastest reader %.0f: %.1fx %s\n",
              spreadOf(fed).min, fastest, feedRatio,
              feedRatio >= 3 ? "(>= 3x: the readers set the pace)"
                             : "(BELOW 3x: the feeder may bound these figures)");
  printMeasure("frames/s vs bare reader", "", ndi, "bare reader", bare, ">= 0.95 at 300 frames", 0);
  printMeasure("frames/s vs cat (64 KiB pipe)", "", ndi, "cat", cat, "none (shown for scale)", 0);
  printMeasure("page faults per run", "", ndiFaults, "bare reader", bareFaults, "none (shown for scale)", 0);
}

void ready(int rounds) {
  std::vector<double> readyMs, exitMs, version, senderFaults, bareFaults, senderCpu, bareCpu;
  for (int round = 0; round < rounds; ++round) {
    const Outcome s = run({{}, sender()});
    const Outcome v = run({{}, {LUMIVARDE_LAUNCHER, "--version"}});
    const Outcome b = run({{}, bareReader});
    check(s, "the sender");
    readyMs.push_back(s.readyMs);
    exitMs.push_back(s.wallMs);
    version.push_back(v.wallMs);
    senderFaults.push_back(static_cast<double>(s.minorFaults));
    bareFaults.push_back(static_cast<double>(b.minorFaults));
    senderCpu.push_back(s.cpuMs);
    bareCpu.push_back(b.cpuMs);
  }
  std::printf("start on empty input, %d interleaved rounds:\n", rounds);
  printMeasure("READY", "ms", readyMs, "--version start", version, "none (exit below)", 2);
  printMeasure("READY and exit", "ms", exitMs, "--version start", version, "<= 3x", 2);
  printMeasure("page faults", "", senderFaults, "bare reader", bareFaults, "none (shown for scale)", 0);
  printMeasure("CPU", "ms", senderCpu, "bare reader", bareCpu, "none (shown for scale)", 2);
}

void cpuAtThirty(int seconds, int rounds) {
  const int frames = seconds * 30;
  std::vector<double> ndi, bare;
  for (int round = 0; round < rounds; ++round) {
    const Outcome s = run({producer(frames, 30), sender()});
    const Outcome b = run({producer(frames, 30), bareReader});
    check(s, "the sender");
    ndi.push_back(s.cpuMs);
    bare.push_back(b.cpuMs);
  }
  std::printf("CPU at 30 frames/s for %d s, start-up included, %d interleaved rounds:\n", seconds, rounds);
  printMeasure("CPU time", "ms", ndi, "bare reader", bare, "<= 1.2x", 0);
}

// The sender (with the stand-in runtime, which records every send) and the
// bare sleep loop side by side, optionally beside two busy loops.
void grid(int seconds, int busyLoops) {
  testing_support::TempDir scratch;
  const std::string log = scratch.file("calls.log");
  Pipeline ndi{producer(seconds * 30, 30), sender(NDI_STANDIN),
               testing_support::environmentWith({"NDI_STANDIN_LOG=" + log})};
  std::vector<Started> busy;
  for (int i = 0; i < busyLoops; ++i) busy.push_back(start({{}, {BENCH_BUSY_LOOP, std::to_string(seconds + 1)}}));
  Started sending = start(ndi);
  Started sleeping = start({{}, {BENCH_SLEEP_LOOP, std::to_string(seconds)}});
  const Outcome s = finish(sending);
  const Outcome l = finish(sleeping);
  for (Started& b : busy) finish(b);
  check(s, "the sender");

  std::string destroy;
  const std::string calls = testing_support::readFile(log);
  if (const auto at = calls.find("\ndestroy "); at != std::string::npos)
    destroy = calls.substr(at + 1, calls.find('\n', at + 1) - at - 1);
  const double sends = field(destroy, "sends"), slots = field(destroy, "grid_slots");
  std::printf("30 Hz grid over %d s, %s, side by side with a bare sleep loop:\n", seconds,
              busyLoops ? (std::to_string(busyLoops) + " busy loops beside").c_str() : "idle");
  std::printf("  sender      p50 %.3f ms  p99 %.3f ms  max %.3f ms  %.0f sends in %.0f grid slots (%.0f missed)\n",
              field(destroy, "grid_p50_us") / 1e3, field(destroy, "grid_p99_us") / 1e3,
              field(destroy, "grid_max_us") / 1e3, sends, slots, std::max(0.0, slots - sends));
  std::printf("  sleep loop  p50 %.3f ms  p99 %.3f ms  max %.3f ms  %.0f wakes in %.0f grid slots\n",
              field(l.out, "grid_p50_us") / 1e3, field(l.out, "grid_p99_us") / 1e3,
              field(l.out, "grid_max_us") / 1e3, field(l.out, "wakes"), field(l.out, "grid_slots"));
  printMeasure("p99 lateness", "ms", {field(destroy, "grid_p99_us") / 1e3}, "sleep loop",
               {field(l.out, "grid_p99_us") / 1e3}, "<= 1.2x, no missed slot", 3);
}

}  // namespace

void printNdiFigures() {
  std::vector<double> senderRss, bareRss;
  drain(300, 5, &senderRss, &bareRss);
  drain(1200, 3, nullptr, nullptr);
  std::printf("peak memory, 300-frame drains:\n");
  printMeasure("peak RSS", "MB", senderRss, "bare reader", bareRss, "<= 1.1x", 1);
  ready(20);
  cpuAtThirty(20, 2);
  grid(30, 0);
  grid(30, 2);
}

}  // namespace bench
