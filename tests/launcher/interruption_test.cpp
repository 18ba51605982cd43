// SIGTERM, SIGINT and SIGHUP reaching the launcher while its desk has not
// answered yet: the desk is killed and waited for, the verification log
// removed, the port left free, and the launcher ends by that signal without
// a word. Once the desk has answered, it is left running.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "desk_fixture.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;

TEST(Interruption, EndsAnUnconfirmedStartAsTheDeadlineWouldAndSparesAConfirmedDesk) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  struct Case {
    const char* name;
    const char* signalName;
    int signal;
    std::vector<std::string> args;
    std::string mode;          // FAKE_DESK_MODE
    std::string sendAfterNew;  // the signal follows a new entry here
    bool deskLeft;
  } cases[] = {
      {"SIGTERM, unconfirmed start", "TERM", SIGTERM, {}, "silent", bundle.reports, false},
      {"SIGINT, unconfirmed verification", "INT", SIGINT, {"--verify", "4500"}, "silent", bundle.reports, false},
      {"SIGHUP, unconfirmed verification", "HUP", SIGHUP, {"--verify", "4500"}, "silent", bundle.reports, false},
      // While the window opens: the opener has recorded its call. Last, as
      // its desk stays.
      {"SIGTERM, confirmed start", "TERM", SIGTERM, {}, "serve", bundle.records, true},
  };
  std::vector<RunRequest> steps;
  for (const Case& c : cases) {
    RunRequest run = launcherRun(bundle, c.args, {"FAKE_DESK_MODE=" + c.mode});
    run.args.insert(run.args.begin(), {LUMIVARDE_ALTERED_START, "--send", c.signalName, "--after-new-entry",
                                       c.sendAfterNew, "--"});
    steps.push_back(run);
    steps.push_back(countDesks());
    steps.push_back(portIsFree(c.args.empty() ? 4387 : 4500));
  }
  SandboxOptions options = sandboxFor(bundle);
  options.standins["open"].delay = 3s;  // keeps the launcher in the window's start
  const SandboxRun runs = runStepsInSandbox(steps, options);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const RunResult& launcher = runs.steps[3 * i];
    EXPECT_EQ(launcher.signal, c.signal) << "exit " << launcher.exitCode << ": " << launcher.err;
    EXPECT_EQ(launcher.err, "");
    EXPECT_LT(launcher.elapsed, 8s) << "no deadline waited out";
    EXPECT_EQ(runs.steps[3 * i + 1].out, c.deskLeft ? "1\n" : "0\n") << "desks running";
    EXPECT_EQ(runs.steps[3 * i + 2].exitCode, c.deskLeft ? 1 : 0) << "port free";
  }
  EXPECT_EQ(deskStarts(bundle).size(), std::size(cases));
  EXPECT_TRUE(recordedCalls(bundle.records, "osascript").empty()) << "no alert";
  EXPECT_TRUE(std::filesystem::is_empty(bundle.tmp)) << "no verification log left";
}

}  // namespace
}  // namespace testing_support
