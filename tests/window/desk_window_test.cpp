// openDeskWith in-process, with the recorder standing in for Chrome and the
// opener at temporary paths.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "desk_window.h"
#include "error_assertions.h"
#include "process_state.h"
#include "run_process.h"
#include "sandbox.h"

namespace {

using testing_support::recordedCalls;
using testing_support::StandinBehaviour;
using testing_support::StandinCall;
using testing_support::TempDir;
namespace fs = std::filesystem;

const std::string url = "http://127.0.0.1:4387";

// Every child of the test has ended, so every record is written.
void reapAllChildren() {
  while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
  }
}

std::string currentFolder() { return fs::current_path().string(); }

// What any child of openDesk must have been given: the launcher's streams,
// folder and environment, and the mask it was given, SIGUSR2 blocked (not
// SIGTERM, which it has blocked since).
void expectLaunchersSurroundings(const StandinCall& call) {
  EXPECT_EQ(call.blocked, std::vector<int>{SIGUSR2});
  EXPECT_EQ(call.standardStreams, (std::array<std::string, 3>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_TRUE(call.otherDescriptors.empty()) << ::testing::PrintToString(call.otherDescriptors);
  EXPECT_EQ(call.cwd, currentFolder());
  EXPECT_NE(std::find(call.environment.begin(), call.environment.end(), "LUMIVARDE_WINDOW_MARKER=x y"),
            call.environment.end());
}

class DeskWindowTest : public ::testing::Test {
 protected:
  DeskWindowTest()
      : records(tmp.file("records")),
        first(tmp.file("first/Google Chrome")),
        second(tmp.file("second/Google Chrome")),
        opener(tmp.file("bin/open")),
        environment(environmentFor({}, {})) {
    fs::create_directories(records);
    fs::create_directories(tmp.file("first"));
    fs::create_directories(tmp.file("second"));
  }

  std::vector<std::string> environmentFor(const StandinBehaviour& chrome, const StandinBehaviour& open) {
    std::vector<std::string> entries{testing_support::recordDirEntry(records), "LUMIVARDE_WINDOW_MARKER=x y"};
    for (auto& e : testing_support::standinEnvironment("Google Chrome", chrome)) entries.push_back(e);
    for (auto& e : testing_support::standinEnvironment("open", open)) entries.push_back(e);
    return entries;
  }

  TempDir tmp;
  std::string records, first, second, opener;
  testing_support::ScopedEnvironment environment;
  // The mask the launcher was given blocks SIGUSR2; then, as a start does,
  // it blocks a stop signal for itself.
  const testing_support::ScopedSignalBlock givenBlock{testing_support::onlySignal(SIGUSR2)};
  const lumivarde::GivenSignalMask given = lumivarde::GivenSignalMask::readAtEntry();
  const testing_support::ScopedSignalBlock launchersBlock{testing_support::onlySignal(SIGTERM)};
};

struct CandidateCase {
  const char* title;
  // Lays out the candidates "first" and "second" in the folder.
  void (*arrange)(const TempDir&);
  std::vector<const char*> candidates;  // of "first", "second"
  const char* started;                  // which one starts; nullptr: the opener runs
};

void install(const std::string& path, int mode = 0755) { testing_support::installStandin(path, mode); }

void installFirstAndSecond(const TempDir& t) {
  install(t.file("first/Google Chrome"));
  install(t.file("second/Google Chrome"));
}

void installSecond(const TempDir& t) { install(t.file("second/Google Chrome")); }

const CandidateCase candidateCases[] = {
    {"first present", installFirstAndSecond, {"first", "second"}, "first"},
    {"only second present", installSecond, {"first", "second"}, "second"},
    {"first a folder",
     [](const TempDir& t) {
       fs::create_directory(t.file("first/Google Chrome"));
       installSecond(t);
     },
     {"first", "second"}, "second"},
    {"first a link to a folder",
     [](const TempDir& t) {
       fs::create_directory(t.file("folder"));
       fs::create_symlink(t.file("folder"), t.file("first/Google Chrome"));
       installSecond(t);
     },
     {"first", "second"}, "second"},
    {"first a dangling link",
     [](const TempDir& t) {
       fs::create_symlink(t.file("nowhere"), t.file("first/Google Chrome"));
       installSecond(t);
     },
     {"first", "second"}, "second"},
    {"first a pipe",
     [](const TempDir& t) {
       ASSERT_EQ(mkfifo(t.file("first/Google Chrome").c_str(), 0755), 0);
       installSecond(t);
     },
     {"first", "second"}, "second"},
    {"first a link to a regular file",
     [](const TempDir& t) {
       install(t.file("real/chrome-binary"));
       fs::create_symlink(t.file("real/chrome-binary"), t.file("first/Google Chrome"));
       installSecond(t);
     },
     {"first", "second"}, "first"},
    {"first not executable",
     [](const TempDir& t) {
       install(t.file("first/Google Chrome"), 0644);
       installSecond(t);
     },
     {"first", "second"}, "second"},
    {"first not executable, second missing", [](const TempDir& t) { install(t.file("first/Google Chrome"), 0644); },
     {"first", "second"}, nullptr},
    {"one not-executable path listed twice", [](const TempDir& t) { install(t.file("first/Google Chrome"), 0644); },
     {"first", "first"}, nullptr},
    {"no candidate present", [](const TempDir&) {}, {"first", "second"}, nullptr},
    {"no candidates at all", [](const TempDir&) {}, {}, nullptr},
};

TEST_F(DeskWindowTest, StartsTheFirstChromeThatStartsElseRunsTheOpener) {
  for (const CandidateCase& c : candidateCases) {
    SCOPED_TRACE(c.title);
    TempDir t;
    fs::create_directories(t.file("first"));
    fs::create_directories(t.file("second"));
    c.arrange(t);
    install(t.file("bin/open"));
    std::vector<std::string> candidates;
    for (const char* which : c.candidates) candidates.push_back(t.file(std::string(which) + "/Google Chrome"));
    fs::remove_all(records);
    fs::create_directories(records);

    const lumivarde::Status status =
        lumivarde::openDeskWith(candidates, t.file("bin/open"), url, given);
    reapAllChildren();

    EXPECT_TRUE(testing_support::succeeded(status));
    const std::vector<StandinCall> calls = recordedCalls(records);
    ASSERT_EQ(calls.size(), 1u);
    if (c.started) {
      const std::string path = t.file(std::string(c.started) + "/Google Chrome");
      // Started through the path as listed, a link not resolved.
      EXPECT_EQ(calls[0].program, path);
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{path, "--app=" + url}));
    } else {
      EXPECT_EQ(calls[0].program, t.file("bin/open"));
      EXPECT_EQ(calls[0].args, (std::vector<std::string>{t.file("bin/open"), url}));
    }
    expectLaunchersSurroundings(calls[0]);
  }
}

// Chrome stays for two minutes: a call that waited for it would hold the
// test far past the generous bound, however slow the machine.
TEST_F(DeskWindowTest, ReturnsWithoutWaitingForChrome) {
  testing_support::ScopedEnvironment slowChrome(environmentFor({.delay = std::chrono::seconds(120)}, {}));
  install(first);
  install(opener);

  const auto start = std::chrono::steady_clock::now();
  const lumivarde::Status status = lumivarde::openDeskWith({first, second}, opener, url, given);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(testing_support::succeeded(status));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  const std::vector<StandinCall> calls = testing_support::waitForCalls(records, "Google Chrome", 1);
  ASSERT_EQ(calls.size(), 1u);
  const pid_t chrome = static_cast<pid_t>(calls[0].pid);
  // Still running: neither ended nor waited for by the call.
  EXPECT_EQ(waitpid(chrome, nullptr, WNOHANG), 0) << "Chrome has ended or was reaped";
  kill(chrome, SIGKILL);
  reapAllChildren();
  EXPECT_TRUE(recordedCalls(records, "open").empty());
}

struct OpenerCase {
  const char* title;
  bool installed;
  int mode;
  StandinBehaviour behaviour;
  const char* message;  // "%s" stands for the opener's path; nullptr: success
};

const OpenerCase openerCases[] = {
    {"exit status 0", true, 0755, {}, nullptr},
    {"exit status 0 after a while", true, 0755, {.delay = std::chrono::milliseconds(400)}, nullptr},
    {"exit status 3", true, 0755, {.exitStatus = 3}, "exit status 3"},
    {"exit status 255 after a while", true, 0755, {.exitStatus = 255, .delay = std::chrono::milliseconds(400)},
     "exit status 255"},
    {"killed", true, 0755, {.signal = SIGKILL}, "signal: SIGKILL"},
    {"terminated", true, 0755, {.signal = SIGTERM}, "signal: SIGTERM"},
    {"missing", false, 0, {}, "start %s: no such file or directory"},
    {"not executable", true, 0644, {}, "start %s: permission denied"},
};

TEST_F(DeskWindowTest, ReportsTheOpenersFailureAfterItEnds) {
  for (const OpenerCase& c : openerCases) {
    SCOPED_TRACE(c.title);
    TempDir t;
    const std::string path = t.file("bin/open");
    if (c.installed) install(path, c.mode);
    testing_support::ScopedEnvironment behaviour(environmentFor({}, c.behaviour));

    const auto start = std::chrono::steady_clock::now();
    const lumivarde::Status status = lumivarde::openDeskWith({first, second}, path, url, given);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    if (c.message) {
      std::string expected = c.message;
      if (const auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, expected);
    } else {
      EXPECT_TRUE(testing_support::succeeded(status));
    }
    // The call returns only once the opener has ended.
    EXPECT_GE(elapsed, c.behaviour.delay);
  }
}

TEST(ChromeCandidatesTest, ListsTheHomeCopyOnlyWithAHomeFolder) {
  const std::string system = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  const struct {
    const char* home;  // nullptr: HOME unset
    std::vector<std::string> expected;
  } cases[] = {
      {nullptr, {system}},
      {"", {system}},
      {"/", {system, system}},
      {"/Users/x", {system, "/Users/x/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}},
      {"/Users/x/", {system, "/Users/x/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}},
      {"//Users/./x//", {system, "/Users/x/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home ? c.home : "(unset)");
    testing_support::ScopedEnvironment home({c.home ? std::string("HOME=") + c.home : std::string("HOME")});
    EXPECT_EQ(lumivarde::chromeCandidates(), c.expected);
  }
}

}  // namespace
