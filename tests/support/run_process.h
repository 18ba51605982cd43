#pragma once

// Runs a program for a test: argument list, environment and standard input
// given, standard output and error captured, with a time limit.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// The test's environment with `overrides` ("KEY=value", or "KEY" to remove)
// applied.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides);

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
