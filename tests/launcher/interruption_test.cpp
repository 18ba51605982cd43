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
  // Unconfirmed desks listen but answer as someone else, so they hold the
  // port until killed; the signal follows their listening.
  const std::string listening = bundle.root.file("listening");
  std::filesystem::create_directory(listening);
  const std::vector<std::string> unconfirmed = {"FAKE_DESK_INSTANCE=someone-else",
                                                "FAKE_DESK_LISTENING_DIR=" + listening};
  struct Case {
    const char* name;
    const char* signalName;
    std::vector<std::string> args;
    std::vector<std::string> desk;  // the desk's settings
    std::string sendAfterNew;       // the signal follows a new entry here
    bool deskLeft;
    int endedBy;                    // the launcher's end: this signal, or 0 for exit 0
    std::vector<std::string> alterations;
  } cases[] = {
      {"SIGTERM, unconfirmed start", "TERM", {}, unconfirmed, listening, false, SIGTERM, {}},
      {"SIGINT, unconfirmed verification", "INT", {"--verify", "4500"}, unconfirmed, listening, false, SIGINT, {}},
      {"SIGHUP, unconfirmed verification", "HUP", {"--verify", "4500"}, unconfirmed, listening, false, SIGHUP, {}},
      // Ignored by the parent: the start goes on and confirms its slow desk.
      {"SIGTERM ignored from the start", "TERM", {"--verify", "4500"}, {"FAKE_DESK_DELAY_MS=800"},
       bundle.reports, false, 0, {"--ignore", "TERM"}},
      // While the window opens: the opener has recorded its call. Last, as
      // its desk stays.
      {"SIGTERM, confirmed start", "TERM", {}, {}, bundle.records, true, SIGTERM, {}},
  };
  std::vector<RunRequest> steps;
  for (const Case& c : cases) {
    RunRequest run = launcherRun(bundle, c.args, c.desk);
    std::vector<std::string> start = {LUMIVARDE_ALTERED_START, "--send", c.signalName, "--after-new-entry",
                                      c.sendAfterNew};
    start.insert(start.end(), c.alterations.begin(), c.alterations.end());
    start.push_back("--");
    run.args.insert(run.args.begin(), start.begin(), start.end());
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
    EXPECT_EQ(launcher.signal, c.endedBy) << "exit " << launcher.exitCode << ": " << launcher.err;
    if (!c.endedBy) {
      EXPECT_EQ(launcher.exitCode, 0);
    }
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
