// Startup supervision in-process, against a scripted desk on loopback and a
// real child process, with shortened times where the time is not the point.
// A real stop signal at each moment of a supervision is the subject of
// supervision_signal_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "child_process.h"
#include "error_assertions.h"
#include "fixed_choice.h"
#include "run_process.h"
#include "script_server.h"
#include "startup_supervision.h"
#include "stepped_clock.h"

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::FixedChoice;
using testing_support::answer;
using testing_support::childReaped;
using testing_support::childRunning;
using testing_support::healthBody;
using testing_support::outcomeText;
using testing_support::ScriptServer;
using testing_support::SteppedClock;

const std::string token = "0123456789abcdef0123456789abcdef";

// A child that stands for the desk process: a shell running `command`,
// with `ignored` signals ignored (a desk that ignores SIGTERM).
ChildProcess startChild(const std::string& command, std::initializer_list<int> ignored = {}) {
  std::string script;
  for (int signal : ignored) script += "trap '' " + std::to_string(signal) + "; ";
  ChildSpec child;
  child.program = "/bin/sh";
  child.args = {"/bin/sh", "-c", script + command};
  Result<ChildProcess> started = spawnChild(child, GivenSignalMask::readAtEntry());
  if (!started.ok()) throw std::runtime_error(started.error().message);
  return std::move(*started);
}

// A queue of caught signals, as the launcher's waiter fills it.
struct Interrupts {
  InterruptQueue queue{std::make_shared<EventHub>()};
};

HealthAnswer healthy(const std::string& version, const std::string& instance) {
  HealthAnswer answer;
  answer.healthy = true;
  answer.health = {"Lumivarde", version, instance};
  return answer;
}

// A probe that answers from a script on the supervision's stepped clock: the
// n-th probe (from 1) confirms; the others find a desk of another version
// that another start left, so that no desk of this version answers after an
// exit. Each probe may take a while.
struct ScriptedProbe {
  SteppedClock clock;
  int confirmsAt = 0;  // 0: never
  std::chrono::milliseconds takes{0};
  std::vector<std::chrono::milliseconds> at;  // when each probe began

  HealthAnswer operator()(const std::string&) {
    at.push_back(clock.sinceStart());
    clock.advance(takes);
    return static_cast<int>(at.size()) == confirmsAt ? healthy("1.6.0", token) : healthy("1.5.0", "someone-else");
  }
};

std::vector<std::chrono::milliseconds> grid(int from, int to, std::chrono::milliseconds step) {
  std::vector<std::chrono::milliseconds> points;
  for (int k = from; k <= to; ++k) points.push_back(k * step);
  return points;
}

TEST(SupervisionTiming, ProbesOnTheGridGivesUpAtTheDeadlineAndStopsOnTime) {
  struct Case {
    const char* name;
    StartKind kind;
    int confirmsAt;
    std::chrono::milliseconds probeTakes;
    std::chrono::milliseconds exitsAt;  // killed by the test then; 0: only the supervision kills it
    std::string outcome;
    std::vector<std::chrono::milliseconds> probes;
    std::chrono::milliseconds endsAt;
    bool deskRuns;
  } cases[] = {
      // The first probe one poll after the start, not at once.
      {"confirmed at the fourth probe", StartKind::normal, 4, 0ms, 0ms, "ok", grid(1, 4, 120ms), 480ms, true},
      // 83 probes at 120 ms, then SIGKILL at 10 s exactly.
      {"never confirmed", StartKind::normal, 0, 0ms, 0ms, "failed: " + deskDidNotStartMessage,
       grid(1, 83, 120ms), 10s, false},
      // SIGTERM at the first probe; the desk blocks it, so SIGKILL 4 s later.
      {"verification, SIGTERM ignored", StartKind::verification, 1, 0ms, 0ms, "ok", grid(1, 1, 120ms), 4120ms,
       false},
      // A probe that takes 450 ms: the ticks that fell due meanwhile are one,
      // taken at once, and the grid does not shift.
      {"slow probes", StartKind::normal, 3, 450ms, 0ms, "ok", {120ms, 570ms, 1020ms}, 1470ms, true},
      // The exit is taken as it happens, between two ticks, and probed once
      // more; no desk of this version answers.
      {"exits between two ticks", StartKind::normal, 0, 0ms, 250ms, "failed: " + deskStoppedMessage,
       {120ms, 240ms, 250ms}, 250ms, false},
      // SIGTERM at the first probe, blocked; the desk exits 2 s later, which
      // ends the stop then, with no SIGKILL at 4120 ms.
      {"verification, exits in the stop window", StartKind::verification, 1, 0ms, 2120ms, "ok", {120ms}, 2120ms,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess desk = startChild("exec sleep 30", {SIGTERM});
    const pid_t pid = desk.pid();
    ScriptedProbe probe;
    probe.confirmsAt = c.confirmsAt;
    probe.takes = c.probeTakes;
    if (c.exitsAt > 0ms) probe.clock.stopAt(c.exitsAt, [pid] { kill(pid, SIGKILL); });
    SupervisionSeams seams{{}, {probe.clock, randomChoice()}, std::ref(probe)};
    Interrupts interrupts;
    const Outcome result =
        superviseStart(std::move(desk), {"http://127.0.0.1:9", token, c.kind}, interrupts.queue, seams);
    EXPECT_EQ(outcomeText(result), c.outcome);
    EXPECT_EQ(probe.at, c.probes);
    EXPECT_EQ(probe.clock.sinceStart(), c.endsAt);
    if (c.deskRuns) {
      EXPECT_TRUE(childRunning(pid)) << "a confirmed desk is left running";
      kill(pid, SIGKILL);
    } else {
      EXPECT_TRUE(childReaped(pid)) << "the desk was killed and reaped";
    }
  }
}

TEST(SupervisionTiming, DefaultTimesArePollDeadlineAndStop) {
  const SupervisionTimes times;
  EXPECT_EQ(times.poll, 120ms);
  EXPECT_EQ(times.startup, 10s);
  EXPECT_EQ(times.stop, 4s);
  EXPECT_EQ(reapBound, 4s);
}

// A tick still pending when the deadline passes may be taken first and
// confirm; each order of that tie is one case.
TEST(SupervisionTiming, ATickReadyWithTheDeadlineMayStillConfirm) {
  struct Case {
    std::size_t place;  // among the ready events: 0 the tick, 1 the deadline
    std::string outcome;
  } cases[] = {{0, "ok"}, {1, "failed: " + deskDidNotStartMessage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.place);
    ChildProcess desk = startChild("exec sleep 30");
    const pid_t pid = desk.pid();
    ScriptedProbe probe;
    probe.confirmsAt = 10;  // the tick at 1000 ms, due with the deadline
    FixedChoice choice(c.place);
    SupervisionSeams seams{{100ms, 1000ms, 4000ms}, {probe.clock, choice}, std::ref(probe)};
    Interrupts interrupts;
    const Outcome result =
        superviseStart(std::move(desk), {"http://127.0.0.1:9", token, StartKind::normal}, interrupts.queue, seams);
    EXPECT_EQ(outcomeText(result), c.outcome);
    EXPECT_EQ(probe.at.size(), c.place == 0 ? 10u : 9u);
    if (c.place == 0) {
      EXPECT_TRUE(childRunning(pid));
      kill(pid, SIGKILL);
    } else {
      EXPECT_TRUE(childReaped(pid));
    }
  }
}

// The owner of a started desk kills and reaps it on every way out, an
// exception thrown just after the spawn included; a released one lives on.
TEST(ChildOwner, KillsAndReapsUnlessReleased) {
  pid_t pid = -1;
  try {
    ChildProcess desk = startChild("exec sleep 30");
    pid = desk.pid();
    throw std::runtime_error("just after the spawn");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(childReaped(pid));

  ChildProcess kept = startChild("exec sleep 30");
  const pid_t keptPid = kept.pid();
  kept.release();
  { const ChildProcess gone = std::move(kept); }
  EXPECT_TRUE(childRunning(keptPid));
  kill(keptPid, SIGKILL);
  EXPECT_EQ(waitpid(keptPid, nullptr, 0), keptPid);
}

TEST(Supervision, ConfirmsOnTheFirstTickAndStopsTheDeskInVerification) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "9.9.9", token)));
  testing_support::TempDir scratch;
  const std::string termSeen = scratch.file("term-seen");
  // A desk that notes SIGTERM and exits on it; SIGKILL leaves no note.
  ChildProcess child = startChild("trap 'touch " + termSeen + "; exit 0' TERM; while :; do sleep 0.05; done");
  const pid_t pid = child.pid();
  Interrupts interrupts;
  const auto start = MonoClock::now();
  const Outcome result =
      superviseStart(std::move(child), {desk.url(), token, StartKind::verification}, interrupts.queue);
  const auto took = MonoClock::now() - start;
  EXPECT_EQ(outcomeText(result), "ok");
  // Another Version still confirms; SIGTERM ends the child without the stop
  // timer, which would take 4 s more.
  EXPECT_EQ(desk.connections(), 1);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(testing_support::pathExists(termSeen)) << "the desk was stopped by SIGTERM, not killed";
  EXPECT_TRUE(childReaped(pid));
}

TEST(Supervision, LeavesAConfirmedDeskRunningInANormalStart) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", token)));
  ChildProcess child = startChild("exec sleep 30");
  const pid_t pid = child.pid();
  Interrupts interrupts;
  const Outcome result = superviseStart(std::move(child), {desk.url(), token, StartKind::normal}, interrupts.queue);
  EXPECT_EQ(outcomeText(result), "ok");
  EXPECT_TRUE(childRunning(pid)) << "the desk outlives the start";
  kill(pid, SIGKILL);
}

TEST(Supervision, NeverConfirmsAnotherInstanceAndReportsTheExit) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "someone-else")));
  struct Case {
    StartKind kind;
    const char* name;
  } cases[] = {{StartKind::verification, "verification"},
               {StartKind::normal, "normal start, no desk of this version"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child = startChild("sleep 0.5");
    const pid_t pid = child.pid();
    if (c.kind == StartKind::normal) desk.setScript(answer(200, healthBody("Lumivarde", "1.5.0", "someone-else")));
    std::vector<bool> exitedBefore;  // whether the child had exited as each probe began
    SupervisionSeams seams;
    seams.probe = [&](const std::string& url) {
      exitedBefore.push_back(!childRunning(pid));
      return readHealth(url);
    };
    Interrupts interrupts;
    const Outcome result = superviseStart(std::move(child), {desk.url(), token, c.kind}, interrupts.queue, seams);
    EXPECT_EQ(outcomeText(result), "failed: " + deskStoppedMessage);
    // Ticks probed and did not confirm, then the exit was probed once more.
    ASSERT_GE(exitedBefore.size(), 2u);
    EXPECT_TRUE(exitedBefore.back()) << "no probe after the child's exit";
    EXPECT_TRUE(childReaped(pid));
  }
}

TEST(Supervision, SucceedsAfterTheExitWhenADeskOfThisVersionServes) {
  // Another launcher's desk holds the port: the child exits, and the start
  // succeeds on that desk, which then gets the window.
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "someone-else")));
  ChildProcess child = startChild("exit 1");
  const pid_t pid = child.pid();
  SupervisionSeams seams;
  seams.times.poll = 1h;
  Interrupts interrupts;
  const Outcome result =
      superviseStart(std::move(child), {desk.url(), token, StartKind::normal}, interrupts.queue, seams);
  EXPECT_EQ(outcomeText(result), "ok");
  EXPECT_EQ(desk.connections(), 1);
  EXPECT_TRUE(childReaped(pid));
}

}  // namespace
}  // namespace lumivarde
