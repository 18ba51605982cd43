// SIGTERM, SIGINT and SIGHUP reaching the launcher while its desk has not
// answered yet: the desk is killed and waited for, the verification log
// removed, the port left free, and the launcher ends by that signal without
// a word. Once the desk has answered, it is left running. And libcurl, whose
// threads must start with the three blocked.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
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
  std::vector<std::string> records;
  for (const Case& c : cases) {
    records.push_back(bundle.root.file("timing-" + std::to_string(records.size())));
    std::vector<std::string> alterations = {"--send", c.signalName, "--after-new-entry", c.sendAfterNew,
                                            "--record", records.back()};
    alterations.insert(alterations.end(), c.alterations.begin(), c.alterations.end());
    steps.push_back(altered(launcherRun(bundle, c.args, c.desk), alterations));
    steps.push_back(deskStates(bundle));
    steps.push_back(portIsFree(c.args.empty() ? 4387 : 4500));
  }
  SandboxOptions options = sandboxFor(bundle);
  // Keeps the launcher in the window's start past the run's time limit,
  // however late the signal comes.
  options.standins["open"].delay = 60s;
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
    // From the signal on, so that no slow start before it counts; the
    // deadline runs out 10 s after the desk's spawn, which came before.
    Timeline events = timeline(records[i]);
    ASSERT_EQ(events["signal"].size(), 1u);
    ASSERT_EQ(events["end"].size(), 1u);
    EXPECT_LT(events["end"][0] - events["signal"][0], 8s) << "no deadline waited out";
    // The desks of the earlier cases, then this one.
    EXPECT_EQ(runs.steps[3 * i + 1].out, statesOf(i, "reaped") + (c.deskLeft ? "running\n" : "reaped\n"))
        << "desks";
    EXPECT_EQ(runs.steps[3 * i + 2].exitCode, c.deskLeft ? 1 : 0) << "port free";
  }
  EXPECT_EQ(deskStarts(bundle).size(), std::size(cases));
  EXPECT_TRUE(recordedCalls(bundle.records, "osascript").empty()) << "no alert";
  EXPECT_EQ(verificationLogs(bundle), std::vector<std::string>{}) << "no verification log left";
}

// Once the start has failed and been cleaned up, nothing is deferred: a
// signal while the alert waits for the user ends the launcher at once, so
// that a logout is never held up. The alert waits far longer than the
// launcher's time limit, so that no slow machine can pass for a wait.
TEST(Interruption, ActsAtOnceWhileTheAlertWaits) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  SandboxOptions options = sandboxFor(bundle);
  options.standins["osascript"].delay = 60s;
  const SandboxRun runs = runStepsInSandbox(
      {altered(launcherRun(bundle, {}, {"FAKE_DESK_MODE=exit"}),
               {"--send", "TERM", "--after-new-entry", bundle.records}),
       deskStates(bundle)},
      options);
  const RunResult& run = runs.steps[0];
  EXPECT_EQ(runs.steps[1].out, "reaped\n") << "the desk that stopped was waited for before the alert";
  EXPECT_EQ(run.signal, SIGTERM) << "exit " << run.exitCode;
  EXPECT_FALSE(run.timedOut) << "the alert was waited out";
  EXPECT_EQ(run.err, "the local desk stopped during startup; see Library/Logs/Lumivarde/server.log\n");
  EXPECT_LT(run.elapsed, 20s) << "the alert was waited out";
  EXPECT_EQ(recordedCalls(bundle.records, "osascript").size(), 1u);
}

// The moments where a signal once left something behind: the stop window of
// a verification, a second signal right after the first, the moment the
// verification log appears, and the deadline. Each must end with the desk
// gone, the port free, the log removed, and the launcher ended by the signal
// without a word. The quick rows run several times, as their races did.
TEST(Interruption, LeavesNothingBehindAtAnyMoment) {
  LUMIVARDE_REQUIRE_SANDBOX();
  const std::string deadlineMessage = "the local desk did not start; see Library/Logs/Lumivarde/server.log\n";
  struct Case {
    const char* name;
    bool timingDesk;                     // else the Node.js fake desk
    std::vector<std::string> desk;       // the desk's settings
    std::vector<std::string> signals;    // sent one right after the other
    std::string trigger;                 // "listening", "term", "log" or "deadline"
    int rounds;
  } cases[] = {
      {"a signal in the stop window", true, {"TIMING_DESK_CONFIRM=1"}, {"INT"}, "term", 2},
      {"two signals in a row", false, {"FAKE_DESK_INSTANCE=someone-else"}, {"TERM", "INT"}, "listening", 8},
      {"a signal as the log appears", false, {}, {"HUP"}, "log", 5},
      {"a signal with the deadline", true, {}, {"TERM"}, "deadline", 1},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      DeskBundle bundle;
      if (c.timingDesk) bundle.useTimingDesk();
      const std::string seen = bundle.root.file("seen");
      std::filesystem::create_directory(seen);
      std::vector<std::string> desk = c.desk;
      desk.push_back("FAKE_DESK_LISTENING_DIR=" + seen);
      desk.push_back("TIMING_DESK_TERM_DIR=" + seen);
      // A second signal comes 0 to 2.8 ms after the first, over the rounds:
      // about when the first one's clean-up runs.
      const std::string record = bundle.root.file("timing");
      std::vector<std::string> alterations = {"--gap-us", std::to_string(400 * round), "--record", record};
      for (const std::string& signal : c.signals) alterations.insert(alterations.end(), {"--send", signal});
      if (c.trigger == "log")
        alterations.insert(alterations.end(), {"--after-new-entry", bundle.tmp, "--named", "lumivarde-launcher-"});
      else if (c.trigger == "deadline")
        alterations.insert(alterations.end(), {"--after-ms", "10000"});
      else
        alterations.insert(alterations.end(), {"--after-new-entry", seen});
      const SandboxRun runs = runStepsInSandbox(
          {altered(launcherRun(bundle, {"--verify", "4500"}, desk), alterations), deskStates(bundle, "0.1"),
           portIsFree(4500)},
          sandboxFor(bundle));

      const RunResult& launcher = runs.steps[0];
      std::vector<int> endings;
      for (const std::string& signal : c.signals)
        endings.push_back(signal == "TERM" ? SIGTERM : signal == "INT" ? SIGINT : SIGHUP);
      const bool endedBySignal =
          std::find(endings.begin(), endings.end(), launcher.signal) != endings.end() && launcher.err == "";
      // At the deadline the start may have failed just before the signal
      // came: then the failure is reported as usual.
      const bool deadlineFirst = c.trigger == "deadline" && launcher.err == deadlineMessage &&
                                 (launcher.exitCode == 1 || launcher.signal == SIGTERM);
      EXPECT_TRUE(endedBySignal || deadlineFirst)
          << "exit " << launcher.exitCode << ", signal " << launcher.signal << ": " << launcher.err;
      if (c.trigger != "deadline") {
        // From the first signal on: the stop timer (4 s) and the deadline
        // (10 s) would both run out after it.
        Timeline events = timeline(record);
        ASSERT_EQ(events["signal"].size(), 1u);
        ASSERT_EQ(events["end"].size(), 1u);
        EXPECT_LT(events["end"][0] - events["signal"][0], 3s) << "no stop timer or deadline waited out";
      }
      // As the log appears the desk may not have been started yet.
      const bool deskMayNotExist = c.trigger == "log" && runs.steps[1].out.empty();
      EXPECT_EQ(runs.steps[1].out, deskMayNotExist ? "" : "reaped\n") << "the desk was killed and waited for";
      EXPECT_EQ(runs.steps[2].exitCode, 0) << "port free";
      EXPECT_EQ(verificationLogs(bundle), std::vector<std::string>{}) << "no verification log left";
      EXPECT_TRUE(recordedCalls(bundle.records, "osascript").empty()) << "no alert";
    }
  }
}

// No thread that loading libcurl starts (the system's libcurl resolves on
// threads of its own on macOS) may take a stop signal with its default
// action, so libcurl is loaded only once the stop signals are blocked. A
// stand-in libcurl, loaded in its place, starts a thread as it loads, writes
// down the signals that thread has blocked, then fails the start.
TEST(Interruption, LoadsLibcurlOnlyOnceTheStopSignalsAreBlocked) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  const std::string record = bundle.root.file("curl-thread-mask");
  const std::vector<std::string> extra = {std::string("LD_LIBRARY_PATH=") + LUMIVARDE_CURL_STANDIN_DIR,
                                          "LUMIVARDE_CURL_STANDIN_RECORD=" + record};
  const SandboxRun runs = runStepsInSandbox(
      {launcherRun(bundle, {}, extra), launcherRun(bundle, {"--verify", "4500"}, extra)}, sandboxFor(bundle));
  for (const RunResult& run : runs.steps) {
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "load libcurl: curl_global_init: error 2\n");
  }
  const std::string blocked =
      std::to_string(SIGHUP) + " " + std::to_string(SIGINT) + " " + std::to_string(SIGTERM) + "\n";
  EXPECT_EQ(readFile(record), blocked + blocked) << "one line per start: the signals its thread had blocked";
  EXPECT_TRUE(deskStarts(bundle).empty()) << "no desk was started";
}

}  // namespace
}  // namespace testing_support
