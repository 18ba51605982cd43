#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "descriptors.h"
#include "error_assertions.h"
#include "process_state.h"
#include "run_process.h"
#include "test_platform.h"

namespace lumivarde {
namespace {

using testing_support::failureMessage;
using testing_support::readFile;
using testing_support::succeeded;
using testing_support::TempDir;

// The test's own mask: nothing in these tests blocks a signal before a child
// starts.
Status run(const ChildSpec& child) { return runToCompletion(child, GivenSignalMask::readAtEntry()); }

// Runs a shell command as the child; the shell is only the test's probe.
ChildSpec shell(const std::string& command) {
  ChildSpec child;
  child.program = "/bin/sh";
  child.args = {"/bin/sh", "-c", command};
  return child;
}

TEST(ChildProcess, StartsWithExactlyTheGivenStreamsFolderAndEnvironment) {
  TempDir dir;
  UniqueFd log(open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  // A descriptor the launcher holds without close-on-exec must not leak either.
  UniqueFd leaky(open("/dev/null", O_RDONLY));
  ChildSpec child = shell(
      "echo out; echo err >&2; pwd; echo \"$A-$B\"; ls /dev/fd | sort -n | tr '\\n' ' '; echo;"
      "[ /dev/fd/0 -ef /dev/null ] && echo /dev/null");
  child.environment = std::vector<std::string>{"A=1", "B=2"};
  child.workingDirectory = dir.path();
  child.outputFd = log.get();

  ASSERT_TRUE(succeeded(run(child)));
  const std::string output = readFile(dir.file("log"));
  // "ls" opens one descriptor of its own (3) to read the folder.
  EXPECT_EQ(output, "out\nerr\n" + dir.path() + "\n1-2\n0 1 2 3 \n/dev/null\n");
}

TEST(ChildProcess, OutputOnAStandardDescriptorNumberStillReachesBothStreams) {
  // The caller's log may itself be descriptor 0, 1 or 2 when the caller was
  // started with that one closed.
  for (int number = 0; number <= 2; ++number) {
    SCOPED_TRACE("log on descriptor " + std::to_string(number));
    TempDir dir;
    UniqueFd log(open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Status ended = success();
    {
      const testing_support::ScopedDescriptorSwap swapped(number, log.get());
      ChildSpec child = shell("echo out; echo err >&2; readlink /proc/self/fd/0");
      child.outputFd = number;
      ended = run(child);
    }
    ASSERT_TRUE(succeeded(ended));
    EXPECT_EQ(readFile(dir.file("log")), "out\nerr\n/dev/null\n");
  }
}

TEST(ChildProcess, DescribesHowTheChildEnded) {
  struct Case {
    std::string command;
    std::string message;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -KILL $$", "signal: SIGKILL"},
      {"kill -TERM $$", "signal: SIGTERM"},
  };
  for (const Case& c : cases) {
    Status ended = run(shell(c.command));
    EXPECT_EQ(failureMessage(ended).value_or(""), c.message) << c.command;
  }

  ChildSpec missing;
  missing.program = "/nonexistent/open";
  missing.args = {missing.program};
  Status failed = run(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "start /nonexistent/open: no such file or directory");
}

// The child's mask is the one its caller was given, not the one the caller
// has blocked since (as the launcher blocks its stop signals for the whole
// start); SIGPIPE is always back at its default.
TEST(ChildProcess, StartsWithTheGivenMaskAndSigpipeAtItsDefault) {
  if (!testing_support::canReadProcStatus()) GTEST_SKIP() << "reads the child's signal state from /proc";
  using testing_support::onlySignal;
  const unsigned long long bit = 1;
  struct Case {
    const char* name;
    std::optional<int> given;  // blocked when the mask is read
    unsigned long long blockedInChild;
  } cases[] = {
      {"nothing blocked when given", std::nullopt, 0},
      {"SIGUSR1 blocked when given", SIGUSR1, bit << (SIGUSR1 - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UniqueFd log(open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    Status ended = success();
    {
      const testing_support::ScopedSignalDisposition ignored(SIGPIPE, SIG_IGN);
      std::optional<testing_support::ScopedSignalBlock> atEntry;
      if (c.given) atEntry.emplace(onlySignal(*c.given));
      const GivenSignalMask given = GivenSignalMask::readAtEntry();
      const testing_support::ScopedSignalBlock later(onlySignal(SIGTERM));
      ChildSpec child;
      child.program = "/bin/cat";
      child.args = {"/bin/cat", "/proc/self/status"};
      child.outputFd = log.get();
      ended = runToCompletion(child, given);
    }
    ASSERT_TRUE(succeeded(ended));
    const std::string status = readFile(dir.file("log"));
    auto maskOf = [&](const std::string& field) {
      const auto at = status.find(field + ":\t");
      EXPECT_NE(at, std::string::npos) << field;
      return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(maskOf("SigBlk"), c.blockedInChild) << "exactly the given mask, SIGTERM not blocked";
    EXPECT_EQ(maskOf("SigIgn") & (bit << (SIGPIPE - 1)), 0u) << "SIGPIPE at its default";
  }
}

TEST(DeskEnvironment, DedupKeepsEntriesWithoutValues) {
  EXPECT_EQ(dedupEnvironment({"A", "B=1", "A=2", "=x", "=y"}), (std::vector<std::string>{"B=1", "A=2", "=y"}));
}

}  // namespace
}  // namespace lumivarde
