// The launcher as a user meets it: the real binary in a test bundle, run in a
// sandbox whose /usr/bin holds recording stand-ins for osascript and open and
// whose loopback, port 4387 included, belongs to the test alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "desk_fixture.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string deskURL = "http://127.0.0.1:4387";
// The alert's script, line by line, as the runner must receive it: written
// out here rather than taken from the launcher, so that a changed line shows.
const std::string spelledAlertScript =
    "on run arguments\n"
    "display alert \"Lumivarde\" message (item 1 of arguments) as critical\n"
    "end run";
const std::string stoppedMessage =
    "the local desk stopped during startup; see Library/Logs/Lumivarde/server.log";

// Asserts the one line on standard error, exit status 1, and the alert that
// shows the same message, or none.
void expectFailure(const RunResult& run, const DeskBundle& bundle, const std::string& message,
                   bool alert) {
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, message + "\n");
  EXPECT_EQ(run.out, "");
  const std::vector<StandinCall> alerts = recordedCalls(bundle.records, "osascript");
  if (!alert) {
    EXPECT_TRUE(alerts.empty()) << "an alert was shown";
    return;
  }
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].args, (std::vector<std::string>{"/usr/bin/osascript", "-e",
                                                      spelledAlertScript, message}));
  EXPECT_EQ(alerts[0].standardStreams, (std::array<std::string, 3>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_EQ(alerts[0].blocked, std::vector<int>{}) << "the mask the launcher was given, not its own";
}

TEST(Entry, VersionPrintsTheVersionAndTouchesNothing) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  const RunResult run = runInSandbox(launcherRun(bundle, {"--version"}), sandboxFor(bundle));
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "1.6.0\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_empty(bundle.home));
  EXPECT_TRUE(recordedCalls(bundle.records).empty());
  EXPECT_TRUE(deskStarts(bundle).empty());
}

TEST(Entry, RejectsABadVerificationPortWithoutAnAlert) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  std::vector<RunRequest> steps;
  for (const char* port : {"1023", "65536", "abc", "", " 5000", "5000 ", "0x1000"})
    steps.push_back(launcherRun(bundle, {"--verify", port}));
  const SandboxRun runs = runStepsInSandbox(steps, sandboxFor(bundle));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("port \"" + steps[i].args.back() + "\"");
    expectFailure(runs.steps[i], bundle, "Choose a verification port from 1024 to 65535.", false);
  }
  EXPECT_TRUE(fs::is_empty(bundle.tmp));
  EXPECT_TRUE(deskStarts(bundle).empty());
}

TEST(Entry, ReportsANormalStartFailureOnStandardErrorAndInTheAlert) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  SandboxOptions options = sandboxFor(bundle);
  options.background = foreignServer(4387);
  options.backgroundReadyPort = 4387;
  // The launcher ends only once the alert has been dismissed.
  options.standins["osascript"].delay = 600ms;
  // Argument lists that are no other mode start normally, on port 4387.
  std::vector<RunRequest> steps;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--verify"}, {"--verify=5000"}, {"--ndi", "lib"}, {"--version", "x"}})
    steps.push_back(launcherRun(bundle, args));
  const SandboxRun runs = runStepsInSandbox(steps, options);
  const std::string message = "port 4387 is already in use by another app";
  for (std::size_t i = 0; i < runs.steps.size(); ++i) {
    EXPECT_EQ(runs.steps[i].exitCode, 1);
    EXPECT_EQ(runs.steps[i].err, message + "\n");
    EXPECT_GE(runs.steps[i].elapsed, 600ms);
  }
  const std::vector<StandinCall> alerts = recordedCalls(bundle.records, "osascript");
  ASSERT_EQ(alerts.size(), steps.size());
  for (const StandinCall& call : alerts)
    EXPECT_EQ(call.args, (std::vector<std::string>{"/usr/bin/osascript", "-e", spelledAlertScript, message}));
  EXPECT_TRUE(fs::is_empty(bundle.home)) << "no log is opened when the port is taken";
}

TEST(Entry, FailsWithStatusOneWhenTheAlertCannotBeShown) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  struct Case {
    const char* name;
    SandboxOptions options;
  } cases[] = {{"runner missing", sandboxFor(bundle)}, {"runner fails", sandboxFor(bundle)}};
  cases[0].options.usrBinStandins = {"open"};
  cases[0].options.usrBinHidden = {"osascript"};
  cases[1].options.standins["osascript"].exitStatus = 9;
  for (Case& c : cases) {
    c.options.background = backgroundDesk(4387, "0.9.0");
    c.options.backgroundReadyPort = 4387;
    const RunResult run = runInSandbox(launcherRun(bundle, {}), c.options);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.err, "quit the other version of Lumivarde before opening this one\n") << c.name;
  }
}

TEST(DeskStart, StartsTheBundledDeskAsHandedAndAttachesOnTheNextRun) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  // A desk log from an earlier run is emptied by the start.
  writeFile(bundle.deskLog(), "old run\n");
  const std::vector<std::string> extra = {"LUMIVARDE_PORT=1", "PATH=/usr/bin:/bin", "ZZ=last"};
  const SandboxRun runs = runStepsInSandbox(
      {launcherRun(bundle, {}, extra), launcherRun(bundle, {"another", "argument"}, extra), deskStates(bundle)},
      sandboxFor(bundle));
  ASSERT_EQ(runs.steps[0].exitCode, 0) << runs.steps[0].err;
  ASSERT_EQ(runs.steps[1].exitCode, 0) << runs.steps[1].err;
  EXPECT_EQ(runs.steps[0].out + runs.steps[0].err, "");
  EXPECT_EQ(runs.steps[2].out, "running\n") << "the desk outlives both launchers";

  const std::vector<DeskStart> starts = deskStarts(bundle);
  ASSERT_EQ(starts.size(), 1u) << "the second run attaches";
  const DeskStart& desk = starts[0];
  EXPECT_EQ(desk.args, (std::vector<std::string>{bundle.node, bundle.app + "/server.js"}));
  EXPECT_EQ(desk.cwd, bundle.app);
  EXPECT_EQ(desk.descriptors, (std::vector<std::pair<int, std::string>>{
                                  {0, "/dev/null"}, {1, bundle.deskLog()}, {2, bundle.deskLog()}}));

  // The launcher's own environment, as the opener received it unchanged,
  // with the four desk entries in place of any inherited ones, at the end.
  const std::vector<StandinCall> opened = recordedCalls(bundle.records, "open");
  ASSERT_EQ(opened.size(), 2u);
  std::vector<std::string> expected;
  for (const std::string& entry : opened[0].environment)
    if (!entry.starts_with("PATH=") && !entry.starts_with("LUMIVARDE_PORT=")) expected.push_back(entry);
  const std::string token = entryValue(desk.environment, "LUMIVARDE_DESKTOP_INSTANCE");
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  expected.push_back("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin:/bin:/usr/sbin:/sbin");
  expected.push_back("LUMIVARDE_PORT=4387");
  expected.push_back("LUMIVARDE_DESKTOP_INSTANCE=" + token);
  expected.push_back("LUMIVARDE_MAC_LAUNCHER=" + bundle.launcher);
  EXPECT_EQ(desk.environment, expected);

  // Both runs open the window on the desk; the desk's output shares the log.
  for (const StandinCall& call : opened) {
    EXPECT_EQ(call.args, (std::vector<std::string>{"/usr/bin/open", deskURL}));
    EXPECT_EQ(call.standardStreams, (std::array<std::string, 3>{"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_TRUE(call.otherDescriptors.empty());
    // The mask the launcher was given, not the one it blocks the stop
    // signals with.
    EXPECT_EQ(call.blocked, std::vector<int>{});
  }
  const std::string log = readFile(bundle.deskLog());
  EXPECT_TRUE(log.starts_with("fake desk out\nfake desk err\n")) << log;
  EXPECT_NE(log.find("listening"), std::string::npos) << log;
}

// Starts on one port take turns, so those that meet share one desk: it is
// started once, every launcher opens the window on it, none takes it for
// another app, and the log keeps what the desk wrote before it listened.
TEST(DeskStart, StartsThatMeetShareOneDesk) {
  LUMIVARDE_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    int count;
    const char* stagger;  // seconds between two launchers
  } cases[] = {{"two at once", 2, "0"}, {"ten at once", 10, "0"}, {"ten staggered", 10, "0.15"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeskBundle bundle;
    // The desk writes first, then waits before it listens: the launchers
    // after the first meet it starting.
    const SandboxRun runs = runStepsInSandbox(
        {launchersAtOnce(bundle, c.count, c.stagger, {"FAKE_DESK_DELAY_MS=800"}), deskStates(bundle)},
        sandboxFor(bundle));
    const RunResult& run = runs.steps[0];
    std::string allSucceeded;
    for (int i = 0; i < c.count; ++i) allSucceeded += "0 ";
    EXPECT_EQ(run.out, allSucceeded);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(deskStarts(bundle).size(), 1u);
    EXPECT_EQ(runs.steps[1].out, "running\n");
    EXPECT_EQ(recordedCalls(bundle.records, "open").size(), static_cast<std::size_t>(c.count));
    EXPECT_TRUE(recordedCalls(bundle.records, "osascript").empty()) << "no alert";
    const std::string log = readFile(bundle.deskLog());
    EXPECT_TRUE(log.starts_with("fake desk out\nfake desk err\n")) << log;
    EXPECT_NE(log.find("listening\n"), std::string::npos) << log;
  }
}

TEST(DeskStart, AStartWhileTheFirstDeskIsStillStartingAttachesToIt) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  // The first desk holds the port at once but resets every request for a
  // while: a second start that did not wait its turn would find the port
  // taken by something that is no desk.
  const std::string listening = bundle.root.file("listening");
  fs::create_directory(listening);
  RunRequest both = launcherRun(bundle, {}, {"FAKE_DESK_ANSWER_AFTER_MS=1500", "FAKE_DESK_LISTENING_DIR=" + listening});
  both.args = {"/bin/sh", "-c",
               "\"$0\" & first=$!; while [ -z \"$(ls \"$1\")\" ]; do sleep 0.01; done; "
               "\"$0\"; second=$?; wait $first; echo $? $second",
               bundle.launcher, listening};
  const SandboxRun runs = runStepsInSandbox({both, deskStates(bundle)}, sandboxFor(bundle));
  const RunResult& run = runs.steps[0];
  EXPECT_EQ(run.out, "0 0\n") << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(deskStarts(bundle).size(), 1u);
  EXPECT_EQ(runs.steps[1].out, "running\n");
  EXPECT_EQ(recordedCalls(bundle.records, "open").size(), 2u);
  EXPECT_TRUE(recordedCalls(bundle.records, "osascript").empty()) << "no alert";
}

TEST(DeskStart, WorksOutARelativeStartPathFromTheStartFolder) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  RunRequest run = launcherRun(bundle, {});
  run.args[0] = "./Lumivarde";
  run.workingDirectory = bundle.contents + "/MacOS";
  const RunResult result = runInSandbox(run, sandboxFor(bundle));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::vector<DeskStart> starts = deskStarts(bundle);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(entryValue(starts[0].environment, "LUMIVARDE_MAC_LAUNCHER"), bundle.contents + "/MacOS/Lumivarde");
}

TEST(DeskStart, RefusesWhatAlreadyHoldsThePort) {
  LUMIVARDE_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::string> background;
    std::vector<std::string> args;
    std::string message;
    bool alert;
  } cases[] = {
      {"another version", backgroundDesk(4387, "1.5.9"), {},
       "quit the other version of Lumivarde before opening this one", true},
      {"a foreign program", foreignServer(4387), {}, "port 4387 is already in use by another app", true},
      {"verification, this version", backgroundDesk(5000, "1.6.0"), {"--verify", "5000"},
       "the verification port is already in use", false},
      {"verification, a foreign program", foreignServer(5000), {"--verify", "+05000"},
       "port 5000 is already in use by another app", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeskBundle bundle;
    writeFile(bundle.deskLog(), "kept\n");
    SandboxOptions options = sandboxFor(bundle);
    options.background = c.background;
    options.backgroundReadyPort = c.args.empty() ? 4387 : 5000;
    expectFailure(runInSandbox(launcherRun(bundle, c.args), options), bundle, c.message, c.alert);
    EXPECT_TRUE(deskStarts(bundle).empty());
    EXPECT_EQ(readFile(bundle.deskLog()), "kept\n");
    EXPECT_EQ(verificationLogs(bundle), std::vector<std::string>{});
  }
}

TEST(DeskStart, AttachesToADeskOfThisVersionAndOpensChromeFromHome) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  writeFile(bundle.deskLog(), "kept\n");
  const std::string chrome = bundle.home + "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  installStandin(chrome);
  SandboxOptions options = sandboxFor(bundle);
  options.background = backgroundDesk(4387, "1.6.0");
  options.backgroundReadyPort = 4387;
  // Chrome is released at once, never waited for: it outlives the launcher,
  // whose run a wait for Chrome would carry past its time limit.
  options.standins["Google Chrome"].delay = 120s;
  // Once Chrome has recorded its call: how many processes run as Chrome.
  RunRequest chromeRunning;
  chromeRunning.args = {"/bin/sh", "-c",
                        "until [ -n \"$(ls \"$0\")\" ]; do sleep 0.01; done; "
                        "grep -l -e '[-]-app=http' /proc/[0-9]*/cmdline 2>/dev/null | wc -l",
                        bundle.records};
  const SandboxRun runs = runStepsInSandbox({launcherRun(bundle, {}), chromeRunning}, options);
  const RunResult& run = runs.steps[0];
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_FALSE(run.timedOut) << "Chrome was waited for";
  // A zombie has no command line: this one still runs.
  EXPECT_EQ(runs.steps[1].out, "1\n") << "Chrome still running after the launcher ended";
  const std::vector<StandinCall> started = recordedCalls(bundle.records, "Google Chrome");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].args, (std::vector<std::string>{chrome, "--app=" + deskURL}));
  EXPECT_EQ(started[0].blocked, std::vector<int>{}) << "the mask the launcher was given, not its own";
  EXPECT_TRUE(recordedCalls(bundle.records, "open").empty());
  EXPECT_TRUE(deskStarts(bundle).empty());
  EXPECT_EQ(readFile(bundle.deskLog()), "kept\n");
}

TEST(DeskStart, ReportsTheOpenersFailureAndLeavesTheDeskRunning) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  SandboxOptions options = sandboxFor(bundle);
  options.standins["open"].exitStatus = 3;
  const SandboxRun runs = runStepsInSandbox({launcherRun(bundle, {}), deskStates(bundle, "0.3")}, options);
  expectFailure(runs.steps[0], bundle, "exit status 3", true);
  EXPECT_EQ(runs.steps[1].out, "running\n") << "the desk keeps running";
}

TEST(DeskStart, ReportsWhatStopsTheStartAndCleansUpTheLog) {
  LUMIVARDE_REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> extra;
    bool removeNode;
    std::string message;  // a regular expression
    bool deskLogEmptied;
  } cases[] = {
      {"no home", {}, {"HOME="}, false, "initialize the Lumivarde log: \\$HOME is not defined", false},
      {"no runtime", {}, {}, true,
       "launch the bundled Node.js runtime: start .*/runtime/x64/node: no such file or directory", true},
      {"no runtime, verification", {"--verify", "4500"}, {}, true,
       "launch the bundled Node.js runtime: start .*/runtime/x64/node: no such file or directory", false},
      {"desk exits at once", {}, {"FAKE_DESK_MODE=exit"}, false, stoppedMessage, true},
      {"desk exits at once, verification", {"--verify", "4500"}, {"FAKE_DESK_MODE=exit"}, false,
       stoppedMessage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeskBundle bundle;
    writeFile(bundle.deskLog(), "old run\n");
    if (c.removeNode) fs::remove(bundle.node);
    const SandboxRun runs =
        runStepsInSandbox({launcherRun(bundle, c.args, c.extra), deskStates(bundle)}, sandboxFor(bundle));
    const RunResult& run = runs.steps[0];
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(std::regex_match(run.err, std::regex(c.message + "\n"))) << run.err;
    // A desk that ended by itself has been waited for too.
    EXPECT_EQ(runs.steps[1].out, statesOf(deskStarts(bundle).size(), "reaped"));
    EXPECT_EQ(recordedCalls(bundle.records, "osascript").size(), c.args.empty() ? 1u : 0u);
    const std::string log = readFile(bundle.deskLog());
    if (c.deskLogEmptied)
      EXPECT_NE(log, "old run\n");
    else
      EXPECT_EQ(log, "old run\n");
    EXPECT_EQ(verificationLogs(bundle), std::vector<std::string>{}) << "the verification log is removed";
  }
}

TEST(Verification, StartsConfirmsAndStopsTheDesk) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  const std::string record = bundle.root.file("timing");
  const SandboxRun runs = runStepsInSandbox(
      {altered(launcherRun(bundle, {"--verify", "4500"}, {"FAKE_DESK_RECORD=" + record}), {"--record", record}),
       deskStates(bundle)},
      sandboxFor(bundle));
  EXPECT_EQ(runs.steps[0].exitCode, 0) << runs.steps[0].err;
  EXPECT_EQ(runs.steps[0].out + runs.steps[0].err, "");
  EXPECT_EQ(runs.steps[1].out, "reaped\n") << "the desk has stopped and been waited for";
  // From the SIGTERM's arrival, so that no slow start of Node.js counts.
  Timeline events = timeline(record);
  ASSERT_EQ(events["term"].size(), 1u);
  ASSERT_EQ(events["end"].size(), 1u);
  EXPECT_LT(events["end"][0] - events["term"][0], 3s) << "a desk that stops on SIGTERM is not waited out";
  const std::vector<DeskStart> starts = deskStarts(bundle);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(entryValue(starts[0].environment, "LUMIVARDE_PORT"), "4500");
  ASSERT_EQ(starts[0].descriptors.size(), 3u);
  EXPECT_TRUE(std::regex_match(starts[0].descriptors[1].second,
                               std::regex(bundle.tmp + "/lumivarde-launcher-[0-9]+\\.log( \\(deleted\\))?")))
      << starts[0].descriptors[1].second;
  EXPECT_EQ(starts[0].descriptors[1].second, starts[0].descriptors[2].second);
  EXPECT_EQ(verificationLogs(bundle), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(bundle.home));
  EXPECT_TRUE(recordedCalls(bundle.records).empty()) << "no window, no alert";
}

// The real waits, once each, timed by a desk that records when things reach
// it and by altered_start, which records the launcher's start. A slow start
// of the desk (a sanitizer, a busy core) must not make them fail, so each
// lower bound runs from a moment never later than the one the launcher
// counts from (its own start, or the desk's answer before SIGTERM), and each
// upper bound from one never earlier (the desk's first instruction, or the
// SIGTERM's arrival). They fail for a first probe at once, a poll of 250 ms,
// deadlines of 9.5 s and 12 s, and stops of 3.5 s and 5 s; the exact times
// are checked on a clock the test moves.
TEST(Verification, KillsADeskThatIgnoresSigtermFourSecondsLater) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  bundle.useTimingDesk();
  const std::string record = bundle.root.file("timing");
  const SandboxRun runs = runStepsInSandbox(
      {launcherRun(bundle, {"--verify", "4500"}, {"TIMING_DESK_CONFIRM=1", "TIMING_DESK_RECORD=" + record}),
       deskStates(bundle)},
      sandboxFor(bundle));
  EXPECT_EQ(runs.steps[0].exitCode, 0) << runs.steps[0].err;
  EXPECT_EQ(runs.steps[1].out, "reaped\n") << "the desk was killed and waited for";
  EXPECT_EQ(verificationLogs(bundle), std::vector<std::string>{});
  Timeline events = timeline(record);
  ASSERT_FALSE(events["answer"].empty());
  ASSERT_EQ(events["term"].size(), 1u);
  ASSERT_EQ(events["death"].size(), 1u);
  // SIGTERM follows the confirming answer, the last; its arrival follows
  // its sending.
  EXPECT_GE(events["death"][0] - events["answer"].back(), 4s) << "SIGKILL came early";
  EXPECT_LT(events["death"][0] - events["term"][0], 4600ms) << "SIGKILL came late";
}

TEST(DeskStart, GivesUpOnADeskThatNeverAnswersAfterTenSeconds) {
  LUMIVARDE_REQUIRE_SANDBOX();
  DeskBundle bundle;
  bundle.useTimingDesk();
  const std::string record = bundle.root.file("timing");
  const SandboxRun runs = runStepsInSandbox(
      {altered(launcherRun(bundle, {}, {"TIMING_DESK_RECORD=" + record}), {"--record", record}), deskStates(bundle)},
      sandboxFor(bundle));
  expectFailure(runs.steps[0], bundle, "the local desk did not start; see Library/Logs/Lumivarde/server.log", true);
  EXPECT_EQ(runs.steps[1].out, "reaped\n") << "the desk was killed and waited for";

  Timeline events = timeline(record);
  ASSERT_EQ(events["launch"].size(), 1u);
  ASSERT_EQ(events["start"].size(), 1u);
  ASSERT_EQ(events["death"].size(), 1u);
  const std::vector<std::chrono::nanoseconds>& requests = events["request"];
  ASSERT_GE(requests.size(), 20u);
  // The launcher spawns the desk after its own start and before the desk's
  // first instruction; the poll and the deadline run from the spawn.
  const auto launched = events["launch"][0];
  const auto started = events["start"][0];
  // The first probe one poll after the spawn, not at once.
  EXPECT_GE(requests[0] - launched, 120ms);
  EXPECT_LT(requests[0] - started, 240ms);
  // Then one a poll, the grid kept: the median gap is the poll.
  std::vector<std::chrono::nanoseconds> gaps;
  for (std::size_t i = 1; i < requests.size(); ++i) gaps.push_back(requests[i] - requests[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  EXPECT_GE(gaps[gaps.size() / 2], 100ms);
  EXPECT_LT(gaps[gaps.size() / 2], 180ms);
  EXPECT_GE(events["death"][0] - launched, 10s) << "SIGKILL came early";
  EXPECT_LT(events["death"][0] - started, 11s) << "SIGKILL came late";
}

}  // namespace
}  // namespace testing_support
