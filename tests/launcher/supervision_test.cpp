// Startup supervision in-process, against a scripted desk on loopback and a
// real child process, with shortened times where the time is not the point.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "child_process.h"
#include "error_assertions.h"
#include "script_server.h"
#include "startup_supervision.h"

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::answer;
using testing_support::failureMessage;
using testing_support::healthBody;
using testing_support::ScriptServer;
using testing_support::succeeded;

const std::string token = "0123456789abcdef0123456789abcdef";

// A child that stands for the desk process: a shell running `command`.
std::shared_ptr<DeskChild> startChild(const std::string& command) {
  ChildSpec child;
  child.program = "/bin/sh";
  child.args = {"/bin/sh", "-c", command};
  Result<pid_t> pid = spawnChild(child);
  EXPECT_TRUE(pid.ok());
  return std::make_shared<DeskChild>(pid.ok() ? pid.value() : -1);
}

// Waits for exitWaiter to have reaped the child, as the launcher never does.
bool waitReaped(DeskChild& child, std::chrono::milliseconds limit) {
  const auto end = MonoClock::now() + limit;
  while (MonoClock::now() < end) {
    if (child.reaped()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Supervision, ConfirmsOnTheFirstTickAndStopsTheDeskInVerification) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "9.9.9", token)));
  auto child = startChild("exec sleep 30");
  const auto start = MonoClock::now();
  const Status result = superviseStart({child, desk.url(), token, StartKind::verification});
  const auto took = MonoClock::now() - start;
  EXPECT_TRUE(succeeded(result));
  // The first probe comes one poll after the start, not at once; another
  // Version still confirms; SIGTERM ends the child without the stop timer.
  EXPECT_EQ(desk.connections(), 1);
  EXPECT_GE(took, 120ms);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(waitReaped(*child, 2s));
}

TEST(Supervision, NeverConfirmsAnotherInstanceAndReportsTheExit) {
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "someone-else")));
  struct Case {
    StartKind kind;
    const char* name;
  } cases[] = {{StartKind::verification, "verification"},
               {StartKind::normal, "normal start, no desk of this version"}};
  for (const Case& c : cases) {
    auto child = startChild("sleep 0.5");
    if (c.kind == StartKind::normal) desk.setScript(answer(200, healthBody("Lumivarde", "1.5.0", "someone-else")));
    const Status result = superviseStart({child, desk.url(), token, c.kind});
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message, deskStoppedMessage) << c.name;
    // Ticks probed and did not confirm, then the exit was probed once more.
    EXPECT_GE(desk.connections(), 2) << c.name;
  }
}

TEST(Supervision, AttachesAfterTheExitToADeskOfThisVersion) {
  // Another launcher's desk holds the port: the child exits, and the window
  // opens on that desk. /usr/bin/open is absent here, so the window's own
  // failure shows that it was tried.
  ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", "someone-else")));
  auto child = startChild("exit 1");
  SupervisionTimes times;
  times.poll = 1h;
  const Status result = superviseStart({child, desk.url(), token, StartKind::normal}, times);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().message, deskStoppedMessage);
  EXPECT_EQ(desk.connections(), 1);
}

TEST(Supervision, KillsAtTheDeadlineOrAfterTheStopTimer) {
  struct Case {
    const char* name;
    const char* command;
    StartKind kind;
    std::optional<std::string> message;
  } cases[] = {
      {"deadline", "exec sleep 30", StartKind::normal, deskDidNotStartMessage},
      {"desk ignores SIGTERM", "trap '' TERM; while :; do sleep 0.05; done", StartKind::verification, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptServer desk(answer(200, healthBody("Lumivarde", "1.6.0", c.kind == StartKind::verification ? token : "other")));
    auto child = startChild(c.command);
    SupervisionTimes times;
    times.startup = 400ms;
    times.stop = 300ms;
    const auto start = MonoClock::now();
    const Status result = superviseStart({child, desk.url(), token, c.kind}, times);
    EXPECT_EQ(failureMessage(result), c.message);
    EXPECT_GE(MonoClock::now() - start, c.kind == StartKind::verification ? 300ms : 400ms);
    EXPECT_TRUE(waitReaped(*child, 2s)) << "SIGKILL ended the child";
  }
}


// The times a desk is held to, read where the launcher keeps them: every
// timed test above shortens them or bounds them loosely.
TEST(Supervision, DefaultTimesArePollDeadlineAndStop) {
  const SupervisionTimes times;
  EXPECT_EQ(times.poll, 120ms);
  EXPECT_EQ(times.startup, 10s);
  EXPECT_EQ(times.stop, 4s);
}

}  // namespace
}  // namespace lumivarde
