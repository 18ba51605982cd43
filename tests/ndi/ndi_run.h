#pragma once

// Runs `Lumivarde --ndi` against the stand-in runtime, fed by the frame
// generator, a file, or nothing, and reads back the stand-in's call log.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run_process.h"

namespace ndi_test {

struct SenderSetup {
  std::string library = NDI_STANDIN;
  std::string sourceName = "Lumivarde test";
  std::vector<std::string> environment;  // NDI_STANDIN_* settings for the stand-in
  // Standard input: the generator run with these arguments, else the file
  // (or folder) at `inputPath`, else the null device.
  std::vector<std::string> generator;
  std::string inputPath;
  // The generator starts once the launcher has written READY, so that its
  // timing counts from there; or, with this set, first, and the launcher
  // once input is waiting in the pipe.
  bool generatorFirst = false;
  // Standard input carries O_NONBLOCK, as when a writer set it on a pipe it
  // shares with the launcher.
  bool nonBlockingInput = false;
  std::chrono::milliseconds timeLimit{60000};
  // Program and arguments that start the launcher (prlimit, say).
  std::vector<std::string> wrapper;
  // Not 0: standard output is a non-blocking pipe, full when the launcher
  // starts, which the test reads only once the stand-in has logged this many
  // sends (or has seen the pump end, or 20 s have passed).
  std::size_t fullOutputUntilSends = 0;
};

// One line of the stand-in's log: the call's name, its key=value fields.
struct Call {
  std::string name;
  std::map<std::string, std::string> fields;
  std::string line;
  std::int64_t number(const std::string& key) const;
};

struct SenderRun {
  testing_support::RunResult process;  // of the launcher
  std::vector<Call> calls;
  // What filled standard output's pipe before the launcher started, and how
  // many sends the stand-in had logged when the test began to read it.
  std::string outputBefore;
  std::size_t sendsBeforeOutputRead = 0;
  std::vector<Call> sends() const;
  // Call names in order, each run of sends shown as one "send*".
  std::vector<std::string> sequence() const;
  const Call* find(const std::string& name) const;
};

SenderRun runSender(const SenderSetup& setup);

// The loader's own text for a failed open of `path`, or for a failed lookup
// of `symbol` in it, as this process sees it.
std::string loaderOpenError(const std::string& path);
std::string loaderSymbolError(const std::string& path, const std::string& symbol);

// What every run that got past set-up must show: "READY" alone on standard
// output (after whatever filled it before), exit status 0, the stand-in
// content with every call, every frame record right and whole, and the
// teardown once each, in order.
void expectCleanRun(const SenderRun& run);
// The same for a launcher whose standard output is not the test's to read.
void expectCleanRunWithoutOutput(const SenderRun& run);

// The frame number of each send, in order (0: the all-zero frame).
std::vector<std::uint64_t> sentFrames(const SenderRun& run);

// Makes the pipe end `fd` non-blocking and writes to it until not one byte
// more fits; returns what was written. Throws std::runtime_error when a
// call fails.
std::string fillNonBlocking(int fd);

}  // namespace ndi_test
