// A stand-in for the NDI runtime: exports the five C functions that the
// launcher binds, checks what it is handed, and records every call so that
// tests and the benchmark can see what happened.
//
// Environment:
//   NDI_STANDIN_LOG=<path>        append one line per call (and load/unload)
//   NDI_STANDIN_INIT=fail         NDIlib_initialize returns 0
//   NDI_STANDIN_INIT=high         ... returns 0x100: low byte 0, higher bits set
//   NDI_STANDIN_CREATE=fail       NDIlib_send_create returns 0
//   NDI_STANDIN_SLOW_SEND=<n>:<ms>  send number n (from 1) takes ms longer;
//                                 "all:<ms>" slows every send
//   NDI_STANDIN_OWN_FILE=<path>   opens the file read-write at load, before
//                                 anything else, as a runtime opens a file of
//                                 its own, and keeps it to the unload, whose
//                                 line gives its offset (own_file_offset=):
//                                 anything but 0 means someone else read or
//                                 wrote through the runtime's descriptor
// NDIlib_destroy writes a one-line summary to standard error (after a sender
// existed) and a "destroy" line of figures to the log: sends, distinct
// frames, torn frames, send intervals, deviation from the 30 Hz grid, memory
// and CPU. The log's last line says whether the library was unloaded by
// dlclose ("unload via=close") or only at exit. A contract broken by the
// caller (wrong thread, order or handle) is logged as a "bad" line.
//
// Built several times from this file; NDI_STANDIN_OMIT_<NAME> leaves one
// export out, for the launcher's missing-symbol paths, and
// NDI_STANDIN_UNRESOLVED makes NDIlib_initialize call a function that no
// library defines, linked so that only the loader finds out.
//
// Records are read at their byte offsets rather than through a struct, so a
// wrong layout on the launcher's side shows up as wrong values here.

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "numbered_frames.h"
#include "standin_platform.h"

#define STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t gridPeriodNs = 33'333'333;
constexpr std::size_t sendCapacity = 1 << 17;
constexpr std::size_t steadyAfterSends = 30;  // the first second is warm-up

struct SendRecord {
  std::int64_t start;
  std::int64_t end;
  std::uint64_t frame;
  bool torn;
  bool unnumbered;
};

struct Usage {
  long minorFaults = 0;
  std::int64_t cpuNs = 0;
  std::int64_t at = 0;
};

// Touched only by the thread that makes the calls (checked).
struct State {
  // Raw on purpose: at exit an owner in this static would be destroyed before
  // unload() runs, and the log would lose its last line.
  int logFd = -1;
  int ownFd = -1;
  bool haveOwnFile = false;
  bool initFails = false;
  bool initHigh = false;
  bool createFails = false;
  long slowSend = 0;  // -1: every send
  long slowMs = 0;

  bool haveOwner = false;
  pthread_t owner{};
  bool initialized = false;
  bool senderCreated = false;
  void* sender = nullptr;
  std::size_t sends = 0;
  std::size_t torn = 0;
  std::size_t changed = 0;
  std::size_t unnumbered = 0;
  long loadRssKb = 0;
  Usage steadyFrom;
  Usage steadyTo;
};

State state;
SendRecord records[sendCapacity];
[[maybe_unused]] char senderToken;  // its address is the sender handle

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void logLine(const std::string& line) {
  if (state.logFd < 0) return;
  const std::string text = line + "\n";
  // One write per line, appended, so lines never interleave.
  (void)!write(state.logFd, text.data(), text.size());
}

void bad(const std::string& what) { logLine("bad " + what); }

void checkThread(const char* call) {
  if (!state.haveOwner) {
    state.owner = pthread_self();
    state.haveOwner = true;
  } else if (!pthread_equal(state.owner, pthread_self())) {
    bad(std::string("thread ") + call);
  }
}

template <class T>
T at(const void* record, std::size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(record) + offset, sizeof value);
  return value;
}

[[maybe_unused]] std::string quoted(const char* text) {
  if (!text) return "(null)";
  std::string out = "\"";
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
    // Spaces too, so that a log line splits into words.
    if (*c <= 0x20 || *c >= 0x7f || *c == '"' || *c == '\\') {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", *c);
      out += hex;
    } else {
      out += static_cast<char>(*c);
    }
  }
  return out + "\"";
}

[[maybe_unused]] Usage usageNow() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  Usage u;
  u.minorFaults = r.ru_minflt;
  u.cpuNs = (static_cast<std::int64_t>(r.ru_utime.tv_sec) + r.ru_stime.tv_sec) * 1'000'000'000 +
            (static_cast<std::int64_t>(r.ru_utime.tv_usec) + r.ru_stime.tv_usec) * 1'000;
  u.at = nowNs();
  return u;
}

using ndi_standin::peakRssKb;

// Which frame the pixels hold: the number every line agrees on, 0 for an
// all-zero frame, torn when lines disagree, or unnumbered (not from the
// generator). An untagged frame counts as all-zero when the start of every
// line is; `wholeFrame` checks all 8 MB instead.
struct Identity {
  std::uint64_t frame = 0;
  bool torn = false;
  bool unnumbered = false;
};

[[maybe_unused]] bool zeroBytes(const std::uint8_t* p, std::size_t size) {
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word != 0) return false;
  }
  return true;
}

[[maybe_unused]] Identity identify(const std::uint8_t* pixels, bool wholeFrame) {
  Identity id;
  if (numbered_frames::lineTagged(pixels, 0)) {
    id.frame = numbered_frames::lineNumber(pixels, 0);
    for (std::size_t line = 1; line < numbered_frames::lines && !id.torn; ++line)
      id.torn = !numbered_frames::lineTagged(pixels, line) ||
                numbered_frames::lineNumber(pixels, line) != id.frame;
  } else if (wholeFrame) {
    id.unnumbered = !zeroBytes(pixels, numbered_frames::frameBytes);
  } else {
    for (std::size_t line = 0; line < numbered_frames::lines && !id.unnumbered; ++line)
      id.unnumbered = !zeroBytes(pixels + line * numbered_frames::lineBytes, 16);
  }
  return id;
}

// What the launcher must put in every frame record.
[[maybe_unused]] std::string frameFieldProblems(const void* frame) {
  std::string problems;
  const auto expect = [&](bool ok, const char* field) {
    if (!ok) problems += problems.empty() ? field : std::string(",") + field;
  };
  float aspect = at<float>(frame, 20);
  const float sixteenNinths = 16.0f / 9.0f;
  expect(at<std::int32_t>(frame, 0) == 1920, "width");
  expect(at<std::int32_t>(frame, 4) == 1080, "height");
  expect(std::memcmp(static_cast<const char*>(frame) + 8, "RGBA", 4) == 0, "fourCC");
  expect(at<std::int32_t>(frame, 12) == 30, "rateN");
  expect(at<std::int32_t>(frame, 16) == 1, "rateD");
  expect(std::memcmp(&aspect, &sixteenNinths, 4) == 0, "aspect");
  expect(at<std::int32_t>(frame, 24) == 1, "format");
  expect(at<std::int32_t>(frame, 28) == 0, "reserved1");
  expect(at<std::int64_t>(frame, 32) == INT64_MAX, "timecode");
  expect(at<const void*>(frame, 40) != nullptr, "pixels");
  expect(at<std::int32_t>(frame, 48) == 7680, "stride");
  expect(at<std::int32_t>(frame, 52) == 0, "reserved2");
  expect(at<const void*>(frame, 56) == nullptr, "metadata");
  expect(at<std::int64_t>(frame, 64) == 0, "timestamp");
  return problems.empty() ? "ok" : problems;
}

std::int64_t percentile(std::vector<std::int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The smallest value with at least a share p of all values at or below it.
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// How far each send started after its point on a 33,333,333 ns grid, the
// grid's phase taken from the sends themselves (none is early).
std::vector<std::int64_t> gridDeviations(std::size_t count) {
  std::vector<std::int64_t> centred(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t r = (records[i].start - records[0].start) % gridPeriodNs;
    if (r >= gridPeriodNs / 2) r -= gridPeriodNs;
    centred[i] = r;
  }
  const std::int64_t phase = count ? *std::min_element(centred.begin(), centred.end()) : 0;
  for (std::int64_t& c : centred) c -= phase;
  return centred;
}

std::string microseconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(ns) / 1000.0);
  return text;
}

[[maybe_unused]] void summarise() {
  const std::size_t count = std::min(state.sends, sendCapacity);
  std::vector<std::uint64_t> frames;
  std::vector<std::int64_t> intervals;
  for (std::size_t i = 0; i < count; ++i) {
    if (!records[i].torn && !records[i].unnumbered) frames.push_back(records[i].frame);
    if (i > 0) intervals.push_back(records[i].start - records[i - 1].start);
  }
  std::sort(frames.begin(), frames.end());
  const std::size_t distinct =
      static_cast<std::size_t>(std::unique(frames.begin(), frames.end()) - frames.begin());
  const std::int64_t intervalMin =
      intervals.empty() ? 0 : *std::min_element(intervals.begin(), intervals.end());
  const std::int64_t intervalMax =
      intervals.empty() ? 0 : *std::max_element(intervals.begin(), intervals.end());

  const std::vector<std::int64_t> deviations = gridDeviations(count);
  // Drift: the grid phase of the last third against the first.
  std::int64_t drift = 0;
  if (count >= 30) {
    const std::size_t third = count / 3;
    drift = percentile({deviations.end() - third, deviations.end()}, 0.5) -
            percentile({deviations.begin(), deviations.begin() + third}, 0.5);
  }
  const std::int64_t span = count ? records[count - 1].start - records[0].start : 0;

  std::string line =
      "destroy sends=" + std::to_string(state.sends) + " distinct=" + std::to_string(distinct) +
      " torn=" + std::to_string(state.torn) + " changed=" + std::to_string(state.changed) +
      " unnumbered=" + std::to_string(state.unnumbered) +
      " interval_min_us=" + microseconds(intervalMin) +
      " interval_max_us=" + microseconds(intervalMax) +
      " grid_p50_us=" + microseconds(percentile(deviations, 0.5)) +
      " grid_p99_us=" + microseconds(percentile(deviations, 0.99)) +
      " grid_max_us=" + microseconds(percentile(deviations, 1.0)) +
      " grid_drift_us=" + microseconds(drift) +
      " grid_slots=" + std::to_string(count ? (span + gridPeriodNs / 2) / gridPeriodNs + 1 : 0) +
      " load_rss_kb=" + std::to_string(state.loadRssKb) +
      " peak_rss_kb=" + std::to_string(peakRssKb()) +
      " minor_faults=" + std::to_string(usageNow().minorFaults);
  if (state.sends > steadyAfterSends + 1) {
    const std::size_t steadySends = state.sends - steadyAfterSends - 1;
    char figures[96];
    std::snprintf(figures, sizeof figures, " steady_faults_per_send=%.2f steady_cpu_share=%.4f",
                  static_cast<double>(state.steadyTo.minorFaults - state.steadyFrom.minorFaults) /
                      static_cast<double>(steadySends),
                  static_cast<double>(state.steadyTo.cpuNs - state.steadyFrom.cpuNs) /
                      static_cast<double>(
                          std::max<std::int64_t>(1, state.steadyTo.at - state.steadyFrom.at)));
    line += figures;
  }
  logLine(line);
  if (!state.senderCreated) return;  // keeps set-up failures to the launcher's one line

  char unnumbered[48] = "";
  if (state.unnumbered)
    std::snprintf(unnumbered, sizeof unnumbered, " (%zu not numbered)", state.unnumbered);
  char human[240];
  std::snprintf(
      human, sizeof human,
      "ndi stand-in: %zu sends, %zu distinct frames%s, %zu torn, send interval %.1f-%.1f ms "
      "(spread %.1f ms)\n",
      state.sends, distinct, unnumbered, state.torn, static_cast<double>(intervalMin) / 1e6,
      static_cast<double>(intervalMax) / 1e6, static_cast<double>(intervalMax - intervalMin) / 1e6);
  (void)!write(STDERR_FILENO, human, std::strlen(human));
}

// Set by ndi_exit_watch, a library loaded with this one and never unloaded,
// once the process has begun to exit.
extern "C" __attribute__((visibility("default"))) bool ndi_exit_watch_exiting;

__attribute__((constructor)) void load() {
  if (const char* path = std::getenv("NDI_STANDIN_OWN_FILE"); path && *path) {
    state.haveOwnFile = true;
    state.ownFd = open(path, O_RDWR | O_CLOEXEC);
  }
  if (const char* path = std::getenv("NDI_STANDIN_LOG"); path && *path)
    state.logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char* init = std::getenv("NDI_STANDIN_INIT");
  state.initFails = init && std::strcmp(init, "fail") == 0;
  state.initHigh = init && std::strcmp(init, "high") == 0;
  const char* create = std::getenv("NDI_STANDIN_CREATE");
  state.createFails = create && std::strcmp(create, "fail") == 0;
  if (const char* slow = std::getenv("NDI_STANDIN_SLOW_SEND")) {
    const char* colon = std::strchr(slow, ':');
    if (colon) {
      state.slowSend = std::strncmp(slow, "all:", 4) == 0 ? -1 : std::atol(slow);
      state.slowMs = std::atol(colon + 1);
    }
  }
  state.loadRssKb = peakRssKb();  // the launcher and its libraries, before any frame buffer
  logLine("load");
}

// Runs on dlclose, or at exit for a library that was never closed.
__attribute__((destructor)) void unload() {
  std::string line = ndi_exit_watch_exiting ? "unload via=exit" : "unload via=close";
  if (state.haveOwnFile) {
    const off_t offset = state.ownFd >= 0 ? lseek(state.ownFd, 0, SEEK_CUR) : -1;
    line += " own_file_offset=" + std::to_string(static_cast<long long>(offset));
    if (state.ownFd >= 0) close(state.ownFd);
  }
  logLine(line);
  if (state.logFd >= 0) close(state.logFd);
}

}  // namespace

#ifdef NDI_STANDIN_UNRESOLVED
// Defined nowhere: a library bound at once cannot be loaded, while one bound
// lazily loads and dies in the loader at the first call.
extern "C" __attribute__((visibility("default"))) void ndi_standin_unresolved();
#endif

#ifndef NDI_STANDIN_OMIT_INITIALIZE
// The runtime's result is a one-byte C bool; a wider type lets the stand-in
// leave garbage above the low byte, which the caller must ignore.
STANDIN_EXPORT std::uint64_t NDIlib_initialize() {
  checkThread("NDIlib_initialize");
#ifdef NDI_STANDIN_UNRESOLVED
  ndi_standin_unresolved();
#endif
  if (state.initialized) bad("initialize twice");
  const std::uint64_t result = state.initFails ? 0 : state.initHigh ? 0x100 : 1;
  state.initialized = (result & 0xff) != 0;
  char text[48];
  std::snprintf(text, sizeof text, "initialize result=0x%llx",
                static_cast<unsigned long long>(result));
  logLine(text);
  return result;
}
#endif

#ifndef NDI_STANDIN_OMIT_DESTROY
STANDIN_EXPORT void NDIlib_destroy() {
  checkThread("NDIlib_destroy");
  if (!state.initialized) bad("destroy without initialize");
  if (state.sender) bad("destroy before send_destroy");
  state.initialized = false;
  summarise();
}
#endif

#ifndef NDI_STANDIN_OMIT_SEND_CREATE
STANDIN_EXPORT void* NDIlib_send_create(const void* options) {
  checkThread("NDIlib_send_create");
  if (!state.initialized) bad("send_create before initialize");
  if (state.sender) bad("send_create twice");
  if (!options) {
    bad("send_create without settings");
    return nullptr;
  }
  const char* name = at<const char*>(options, 0);
  const void* groups = at<const void*>(options, 8);
  const unsigned clockVideo = at<std::uint8_t>(options, 16);
  const unsigned clockAudio = at<std::uint8_t>(options, 17);
  bool reservedZero = true;
  for (std::size_t i = 18; i < 24; ++i)
    reservedZero = reservedZero && at<std::uint8_t>(options, i) == 0;
  state.sender = state.createFails ? nullptr : &senderToken;
  // The caller's address space so far, so that a test can leave it just
  // too little room for what comes after the create.
  const long addressSpaceKb = ndi_standin::addressSpaceKb();
  state.senderCreated = state.sender != nullptr;
  logLine("create name=" + quoted(name) + " groups=" + (groups ? "set" : "0") + " clockVideo=" +
          std::to_string(clockVideo) + " clockAudio=" + std::to_string(clockAudio) + " reserved=" +
          (reservedZero ? "0" : "set") + " result=" + (state.sender ? "sender" : "0") +
          " address_space_kb=" + std::to_string(addressSpaceKb));
  return state.sender;
}
#endif

#ifndef NDI_STANDIN_OMIT_SEND_DESTROY
STANDIN_EXPORT void NDIlib_send_destroy(void* sender) {
  checkThread("NDIlib_send_destroy");
  if (!sender || sender != state.sender) bad("send_destroy with a handle never created");
  state.sender = nullptr;
  logLine("send_destroy");
}
#endif

#ifndef NDI_STANDIN_OMIT_SEND_VIDEO
STANDIN_EXPORT void NDIlib_send_send_video_v2(void* sender, const void* frame) {
  const std::int64_t start = nowNs();
  checkThread("NDIlib_send_send_video_v2");
  const std::size_t n = ++state.sends;
  if (!sender || sender != state.sender) bad("send with a handle never created");
  if (!frame) {
    bad("send without a frame");
    return;
  }
  const std::string fields = frameFieldProblems(frame);
  const auto* pixels = at<const std::uint8_t*>(frame, 40);
  Identity id;
  bool changed = false;
  if (pixels) {
    // Every byte of the first frame is checked: the all-zero start.
    id = identify(pixels, n == 1);
    if (state.slowSend == -1 || static_cast<std::size_t>(state.slowSend) == n)
      std::this_thread::sleep_for(std::chrono::milliseconds(state.slowMs));
    // The launcher must leave the frame alone until the call returns.
    const Identity after = identify(pixels, false);
    changed = after.frame != id.frame || after.torn != id.torn;
  }
  state.torn += id.torn;
  state.unnumbered += id.unnumbered;
  state.changed += changed;
  const std::int64_t end = nowNs();
  if (n <= sendCapacity) records[n - 1] = SendRecord{start, end, id.frame, id.torn, id.unnumbered};
  if (n == steadyAfterSends + 1) state.steadyFrom = usageNow();
  if (n > steadyAfterSends + 1) state.steadyTo = usageNow();

  char text[160];
  std::snprintf(text, sizeof text,
                "send n=%zu start=%lld end=%lld frame=%s torn=%d changed=%d fields=", n,
                static_cast<long long>(start), static_cast<long long>(end),
                id.unnumbered ? "unnumbered" : std::to_string(id.frame).c_str(), id.torn ? 1 : 0,
                changed ? 1 : 0);
  logLine(text + fields);
}
#endif
