// Startup supervision in-process, against a scripted desk on loopback and a
// real child process, with shortened times where the time is not the point.
// Interruptions come through the same kind of queue the launcher's signal
// waiter posts to, so the product's path is the one under test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "child_process.h"
#include "error_assertions.h"
#include "run_process.h"
#include "script_server.h"
#include "startup_supervision.h"

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::answer;
using testing_support::healthBody;
using testing_support::outcomeText;
using testing_support::pauseFor;
using testing_support::readRequest;
using testing_support::ScriptServer;
using testing_support::sendBytes;

const std::string token = "0123456789abcdef0123456789abcdef";
const std::string interruptedByTerm = "interrupted by " + std::to_string(SIGTERM);

// A child that stands for the desk process: a shell running `command`.
pid_t startChild(const std::string& command) {
  ChildSpec child;
  child.program = "/bin/sh";
  child.args = {"/bin/sh", "-c", command};
  Result<pid_t> pid = spawnChild(child);
  EXPECT_TRUE(pid.ok());
  return pid.ok() ? pid.value() : -1;
}

// True when the child has been reaped already: nothing of that number is
// left to wait for. Only for children the launcher must have reaped; one
// still there is reaped here, and the answer is false.
bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A queue of caught signals, as the launcher's waiter fills it.
struct Interrupts {
  InterruptQueue queue{std::make_shared<EventHub>()};
};

TEST(Supervision, ConfirmsOnTheFirstTickAndStopsTheDeskInVerification) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "9.9.9", token)));
  const pid_t child = startChild("exec sleep 30");
  Interrupts interrupts;
  const auto start = MonoClock::now();
  const Outcome result = superviseStart({child, desk.url(), token, StartKind::verification}, interrupts.queue);
  const auto took = MonoClock::now() - start;
  EXPECT_EQ(outcomeText(result), "ok");
  // The first probe comes one poll after the start, not at once; another
  // Version still confirms; SIGTERM ends the child without the stop timer.
  EXPECT_EQ(desk.connections(), 1);
  EXPECT_GE(took, 120ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(reaped(child));
}

TEST(Supervision, LeavesAConfirmedDeskRunningInANormalStart) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", token)));
  const pid_t child = startChild("exec sleep 30");
  Interrupts interrupts;
  const Outcome result = superviseStart({child, desk.url(), token, StartKind::normal}, interrupts.queue);
  EXPECT_EQ(outcomeText(result), "ok");
  EXPECT_EQ(kill(child, 0), 0) << "the desk outlives the start";
  kill(child, SIGKILL);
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
    const pid_t child = startChild("sleep 0.5");
    if (c.kind == StartKind::normal) desk.setScript(answer(200, healthBody("Lumivarde", "1.5.0", "someone-else")));
    Interrupts interrupts;
    const Outcome result = superviseStart({child, desk.url(), token, c.kind}, interrupts.queue);
    EXPECT_EQ(outcomeText(result), "failed: " + deskStoppedMessage);
    // Ticks probed and did not confirm, then the exit was probed once more.
    EXPECT_GE(desk.connections(), 2);
    EXPECT_TRUE(reaped(child));
  }
}

TEST(Supervision, SucceedsAfterTheExitWhenADeskOfThisVersionServes) {
  // Another launcher's desk holds the port: the child exits, and the start
  // succeeds on that desk, which then gets the window.
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "someone-else")));
  const pid_t child = startChild("exit 1");
  SupervisionTimes times;
  times.poll = 1h;
  Interrupts interrupts;
  const Outcome result = superviseStart({child, desk.url(), token, StartKind::normal}, interrupts.queue, times);
  EXPECT_EQ(outcomeText(result), "ok");
  EXPECT_EQ(desk.connections(), 1);
  EXPECT_TRUE(reaped(child));
}

TEST(Supervision, KillsAndReapsAtTheDeadlineOrAfterTheStopTimer) {
  struct Case {
    const char* name;
    const char* command;
    StartKind kind;
    std::string outcome;
  } cases[] = {
      {"deadline", "exec sleep 30", StartKind::normal, "failed: " + deskDidNotStartMessage},
      {"desk ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", StartKind::verification, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", c.kind == StartKind::verification ? token : "other")));
    const pid_t child = startChild(c.command);
    SupervisionTimes times;
    times.startup = 400ms;
    times.stop = 300ms;
    Interrupts interrupts;
    const auto start = MonoClock::now();
    const Outcome result = superviseStart({child, desk.url(), token, c.kind}, interrupts.queue, times);
    EXPECT_EQ(outcomeText(result), c.outcome);
    EXPECT_GE(MonoClock::now() - start, c.kind == StartKind::verification ? 300ms : 400ms);
    EXPECT_TRUE(reaped(child)) << "SIGKILL, then the desk was waited for";
  }
}

// A signal at each moment of an unconfirmed start ends it as an
// interruption, and the desk is gone by then, whichever of the events ready
// together the wait takes. Each row runs several times, so that both orders
// of a tie come up.
TEST(Supervision, ASignalAtAnyMomentEndsTheStartWithTheDeskReaped) {
  testing_support::TempDir scratch;
  const std::string termSeen = scratch.file("term-seen");
  struct Case {
    const char* name;
    std::string command;
    std::string health;  // the Instance the scripted desk answers with
    StartKind kind;
    SupervisionTimes times;
    // Until when the signal is held back; it is posted before the start when
    // this is empty.
    std::string postWhen;
    bool deskMayStay;  // confirmed in a normal start: left running, or killed if the signal came first
  };
  SupervisionTimes never;
  never.poll = 1h;
  SupervisionTimes deadlineNow = never;
  deadlineNow.startup = 0ms;
  SupervisionTimes longStop;
  longStop.stop = 10s;
  const Case cases[] = {
      {"before confirmation", "exec sleep 30", "someone-else", StartKind::normal, {}, "after 300ms", false},
      {"with the deadline", "exec sleep 30", "someone-else", StartKind::verification, deadlineNow, "", false},
      {"with the child's exit", "exit 0", "someone-else", StartKind::normal, never, "after exit", false},
      {"during the confirming probe, normal start", "exec sleep 30", token, StartKind::normal, {},
       "during probe", true},
      {"during the confirming probe, verification", "exec sleep 30", token, StartKind::verification, {},
       "during probe", false},
      {"in the stop window", "trap 'touch " + termSeen + "' TERM; while :; do sleep 0.05; done", token,
       StartKind::verification, longStop, "after SIGTERM", false},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      std::filesystem::remove(termSeen);
      // The confirming answer comes late, so that the signal lands while
      // the probe is under way.
      ScriptServer desk({readRequest(), pauseFor(c.postWhen == "during probe" ? 150ms : 0ms),
                         sendBytes(testing_support::httpAnswer(200, healthBody("Lumivarde", "1.6.0", c.health)))});
      const pid_t child = startChild(c.command);
      Interrupts interrupts;
      if (c.postWhen == "after exit") {
        siginfo_t info;
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
      }
      std::thread poster;
      if (c.postWhen.empty() || c.postWhen == "after exit") {
        (void)interrupts.queue.replace(SIGTERM);
      } else {
        poster = std::thread([&] {
          if (c.postWhen == "after 300ms") std::this_thread::sleep_for(300ms);
          if (c.postWhen == "during probe") desk.waitForConnections(1, 5s);
          if (c.postWhen == "after SIGTERM") {
            for (int i = 0; i < 500 && !std::filesystem::exists(termSeen); ++i) std::this_thread::sleep_for(10ms);
          }
          (void)interrupts.queue.replace(SIGTERM);
        });
      }
      const auto start = MonoClock::now();
      const Outcome result = superviseStart({child, desk.url(), token, c.kind}, interrupts.queue, c.times);
      const auto took = MonoClock::now() - start;
      if (poster.joinable()) poster.join();
      EXPECT_EQ(outcomeText(result), interruptedByTerm);
      EXPECT_LT(took, 5s) << "no deadline or stop timer waited out";
      if (c.deskMayStay && kill(child, 0) == 0) {
        kill(child, SIGKILL);  // confirmed first: left running, as it should be
        continue;
      }
      EXPECT_TRUE(reaped(child)) << "the desk was killed and waited for";
    }
  }
}

// The times a desk is held to, read where the launcher keeps them: every
// timed test above shortens them or bounds them loosely.
TEST(Supervision, DefaultTimesArePollDeadlineStopAndReap) {
  const SupervisionTimes times;
  EXPECT_EQ(times.poll, 120ms);
  EXPECT_EQ(times.startup, 10s);
  EXPECT_EQ(times.stop, 4s);
  EXPECT_EQ(times.reap, 4s);
}

}  // namespace
}  // namespace lumivarde
