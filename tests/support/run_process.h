#pragma once

// Runs a program for a test: argument list, environment and standard input
// given, standard output and error captured, with a time limit.

#include <spawn.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"

namespace testing_support {

struct RunRequest {
  std::vector<std::string> args;  // args[0] is the program (absolute path)
  std::optional<std::vector<std::string>> environment;  // none: the test's own
  std::string input;              // written to standard input, then closed
  std::string workingDirectory;   // empty: the test's own
  std::chrono::milliseconds timeLimit{30000};  // then SIGKILL
};

struct RunResult {
  int exitCode = -1;      // -1 when ended by a signal
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

RunResult runProgram(const RunRequest& request);

// The pieces of runProgram, for tests that wire processes together.
//
// Starts `args` (absolute program first) with `in`, `out` and `err` as its
// standard streams (-1: the null device) and no other descriptor of the
// test's, SIGPIPE at its default, optionally in a process group of its own.
// Throws std::runtime_error naming the failed call and its reason when it
// cannot start.
struct StartRequest {
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> environment;  // none: the test's own
  std::string workingDirectory;                         // empty: the test's own
  int in = -1, out = -1, err = -1;
  bool ownGroup = false;
};
int startProcess(const StartRequest& request);

// Feeds `input` into `inFd` (none: nothing to feed) and reads `outFd` and
// `errFd` into result.out and result.err until both close or `deadline`
// passes (then result.timedOut). Closes all three. `onOutput`, when given, is
// called after every read and close, with whether standard output has closed.
void exchangeStreams(lumivarde::UniqueFd inFd, const std::string& input, lumivarde::UniqueFd outFd,
                     lumivarde::UniqueFd errFd, RunResult& result,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<void(const RunResult&, bool outClosed)>& onOutput = {});

// What a time-out kills: the process alone or its whole process group.
enum class KillScope { process, group };

// Waits for `pid` to end; past `deadline` kills it (or its group) and sets
// result.timedOut. Fills in the exit code or signal.
void reapProcess(int pid, std::chrono::steady_clock::time_point deadline, KillScope scope, RunResult& result);

// Nothing of child `pid` is left to wait for: it has been reaped, or with -1,
// no child is left at all. Only for children that must be gone: one that has
// exited and is still there is reaped here, and the answer is false.
bool childReaped(pid_t pid);

// Child `pid` runs: it has not exited, not even as a zombie.
bool childRunning(pid_t pid);

// A pipe whose two ends are closed on exec. Throws std::runtime_error when
// it cannot be made.
struct Pipe {
  lumivarde::UniqueFd read;
  lumivarde::UniqueFd write;
};
Pipe makePipe();

// The test's environment with `overrides` ("KEY=value", or "KEY" to remove)
// applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

// Sets or removes environment variables of the test process for one scope,
// for code that runs in-process and reads the real environment.
class ScopedEnvironment {
 public:
  // Each entry "KEY=value" sets, "KEY" removes.
  explicit ScopedEnvironment(const std::vector<std::string>& changes);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh folder under TMPDIR (or /tmp), removed with its contents when the
// value goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool pathExists(const std::string& path);

}  // namespace testing_support
