#pragma once

// The macOS programs the launcher calls, stood in for on Linux, and the
// sandbox that puts them where the launcher looks for them.
//
// The stand-in is one recorder program. Started under any name, it writes a
// record of its call into the folder named by LUMIVARDE_TEST_RECORD_DIR and
// then behaves as the environment asks (standinEnvironment). The launcher
// hands its environment on to the programs it starts, so a test sets both in
// the launcher's environment.
//
// The sandbox (runStepsInSandbox) runs commands one after another in a private
// mount namespace whose /usr/bin holds the recorder as osascript and open,
// by default in a network namespace of its own with only loopback up (so
// 127.0.0.1:4387 belongs to the test), and by default in a process namespace
// whose every process is ended after the last command. A background command
// (a loopback server, say) can run beside them for the whole run. Needs root
// or unprivileged user namespaces; tests begin with
// LUMIVARDE_REQUIRE_SANDBOX() to skip, with the reason, where neither works.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "run_process.h"

namespace testing_support {

// What a stand-in does after recording its call: wait `delay`, then end by
// `signal` when it is not 0, else exit with `exitStatus`.
struct StandinBehaviour {
  int exitStatus = 0;
  int signal = 0;
  std::chrono::milliseconds delay{0};
};

// One recorded call of a stand-in.
struct StandinCall {
  std::string program;                  // the path it was started under
  std::string name;                     // last component of `program`
  std::vector<std::string> args;        // the whole argument vector, argv[0] included
  std::string cwd;
  std::vector<std::string> environment;
  std::array<std::string, 3> standardStreams;  // targets of 0, 1, 2 ("/dev/null"); "" when closed
  std::vector<std::string> otherDescriptors;   // "N -> target" for each open descriptor above 2
  std::vector<int> blocked;                    // the standard signals (1 to 31) it started with blocked
  long pid = 0;
  std::chrono::system_clock::time_point started;
};

// The built recorder program.
std::string standinProgram();

// Copies the recorder to `path` (folders made as needed) with `mode`.
void installStandin(const std::string& path, int mode = 0755);

// "LUMIVARDE_TEST_RECORD_DIR=<dir>".
std::string recordDirEntry(const std::string& dir);

// Environment entries that make the stand-in called `name` ("osascript",
// "open", "Google Chrome") behave so.
std::vector<std::string> standinEnvironment(const std::string& name, const StandinBehaviour& behaviour);

// The calls recorded in `dir`, oldest first; only those of stand-ins called
// `name` unless it is empty. A record that cannot be read fails the test.
std::vector<StandinCall> recordedCalls(const std::string& dir, const std::string& name = "");

// recordedCalls once at least `count` calls of `name` are there, or when
// `limit` has passed (a stand-in released without a wait records a moment
// after its start).
std::vector<StandinCall> waitForCalls(const std::string& dir, const std::string& name, std::size_t count,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));

struct SandboxOptions {
  // A network namespace of its own, loopback up; false shares the host's.
  bool privateNetwork = true;
  // Given to every command as LUMIVARDE_TEST_RECORD_DIR; empty: not set.
  std::string recordDir;
  // Behaviour of stand-ins by name, added to every command's environment.
  std::map<std::string, StandinBehaviour> standins;
  // Names under which the recorder sits in /usr/bin.
  std::vector<std::string> usrBinStandins{"osascript", "open"};
  // Files copied to /usr/bin under a name (name -> path), mode 0755, such
  // as a stand-in script of the main job.
  std::map<std::string, std::string> usrBinFiles;
  // Names made absent from /usr/bin, whatever the host has there.
  std::vector<std::string> usrBinHidden;
  // Argument vector (absolute program path first) of a command started
  // before the first step, its output kept apart, SIGKILLed after the last.
  std::vector<std::string> background;
  // When not 0, the steps wait until something listens on this TCP port;
  // the background command ending first, or 20 s passing, fails the run.
  int backgroundReadyPort = 0;
  // End every process still running in the sandbox after the last step,
  // such as a desk the launcher left running. false leaves them running,
  // unowned, outside any process namespace.
  bool endLeftovers = true;
  // With endLeftovers, how long to let them end on their own first.
  std::chrono::milliseconds leftoverGrace{0};
};

struct SandboxRun {
  std::vector<RunResult> steps;  // one per step, in order
  std::string backgroundOut;
  std::string backgroundErr;
};

// Why sandboxes cannot be made here, or none when they can (tried once, by
// running the recorder as /usr/bin/osascript in one).
std::optional<std::string> sandboxUnavailableReason();

// Runs the steps in order in one sandbox; each step's environment is its
// own (or the test's) with the record folder and stand-in behaviour added.
// A step that cannot start has exit code 127 and the reason on its standard
// error. A sandbox that cannot be set up throws std::runtime_error.
SandboxRun runStepsInSandbox(const std::vector<RunRequest>& steps, const SandboxOptions& options);

// One step alone.
RunResult runInSandbox(const RunRequest& request, const SandboxOptions& options);

}  // namespace testing_support

// Skips the test, with the reason, where no sandbox can be made.
#define LUMIVARDE_REQUIRE_SANDBOX()                                                       \
  do {                                                                                    \
    if (const std::optional<std::string> unavailable_ = ::testing_support::sandboxUnavailableReason()) \
      GTEST_SKIP() << "no sandbox here: " << *unavailable_;                               \
  } while (false)
