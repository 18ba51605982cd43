// A real stop signal at each moment of an unconfirmed start: taken by the
// real waiter, handed to the start's deferral, it ends the supervision as
// an interruption with the desk gone, and the process ends by it. Each round
// runs in a death test of its own, since the waiter lives as long as the
// process, and says on standard error what it saw.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_process.h"
#include "fixed_choice.h"
#include "run_process.h"
#include "script_server.h"
#include "startup_supervision.h"
#include "stop_signal_steps.h"

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::awaitCaught;
using testing_support::childReaped;
using testing_support::childRunning;
using testing_support::endAsTheEntry;
using testing_support::FixedChoice;
using testing_support::healthBody;
using testing_support::pauseFor;
using testing_support::readRequest;
using testing_support::say;
using testing_support::ScriptServer;
using testing_support::sendBytes;
using testing_support::startStopSignals;

const std::string token = "0123456789abcdef0123456789abcdef";

// When the signal is sent.
enum class SendWhen {
  beforeTheStart,  // and handed to the deferral before the supervision begins
  afterTheExit,    // of the desk, before the supervision begins
  after300ms,      // while the supervision polls
  duringTheProbe,  // that confirms the desk
  afterSigterm,    // that the desk has caught, in the stop window
};

struct Moment {
  const char* name;
  std::string command;   // the desk, a shell command; $0 names a file it may make
  std::string instance;  // what its health answer names
  StartKind kind;
  SupervisionTimes times;
  SendWhen when;
  bool deskMayStay;  // confirmed in a normal start before the signal came
};

// One round, in its own process: starts the stop signals first, as the
// entry does, so that every thread after them has them blocked; then the
// desk and the supervision in a deferral, as the start runs them.
[[noreturn]] void signalAt(const Moment& m, std::size_t choice) {
  StopSignals stops = startStopSignals();
  std::optional<testing_support::TempDir> scratch(std::in_place);
  const std::string termSeen = scratch->file("term-seen");
  Deferral deferral = stops.defer();
  // The confirming answer comes late, so that the signal lands while the
  // probe is under way.
  ScriptServer desk({readRequest(), pauseFor(m.when == SendWhen::duringTheProbe ? 150ms : 0ms),
                     sendBytes(testing_support::httpAnswer(200, healthBody("Lumivarde", "1.6.0", m.instance)))});
  ChildSpec deskProcess;
  deskProcess.program = "/bin/sh";
  deskProcess.args = {"/bin/sh", "-c", m.command, termSeen};
  Result<ChildProcess> child = spawnChild(deskProcess, stops.givenMask());
  if (!child.ok()) {
    say("start the desk: " + child.error().message);
    _exit(5);
  }
  const pid_t pid = child->pid();

  std::thread sender;
  if (m.when == SendWhen::beforeTheStart || m.when == SendWhen::afterTheExit) {
    if (m.when == SendWhen::afterTheExit) {
      siginfo_t info;
      (void)waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    }
    kill(getpid(), SIGTERM);
    awaitCaught(deferral);
  } else {
    sender = std::thread([&] {
      if (m.when == SendWhen::after300ms) std::this_thread::sleep_for(300ms);
      if (m.when == SendWhen::duringTheProbe) desk.waitForConnections(1, 5s);
      if (m.when == SendWhen::afterSigterm) {
        for (int i = 0; i < 500 && !std::filesystem::exists(termSeen); ++i) std::this_thread::sleep_for(10ms);
      }
      kill(getpid(), SIGTERM);
    });
  }

  // Where the exit, the deadline and the signal are ready together, each
  // round takes another order.
  FixedChoice fixed(choice);
  const SupervisionSeams seams{m.times, {monotonicClock(), fixed}};
  const auto start = MonoClock::now();
  Outcome supervised = superviseStart(std::move(*child), {desk.url(), token, m.kind}, deferral.caught(), seams);
  const auto took = MonoClock::now() - start;
  if (sender.joinable()) sender.join();
  const Outcome outcome = deferral.end(std::move(supervised));

  std::string state = "desk reaped";
  if (childRunning(pid)) {
    state = "desk left running";
    kill(pid, SIGKILL);
  } else if (!childReaped(pid)) {
    state = "desk not reaped";
  }
  say(state + (took < 5s ? ", nothing waited out" : ", a deadline or stop timer waited out"));
  scratch.reset();
  endAsTheEntry(outcome);
}

class SupervisionSignalDeathTest : public ::testing::Test {
 protected:
  SupervisionSignalDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SupervisionSignalDeathTest, ASignalAtAnyMomentEndsTheStartWithTheDeskReaped) {
  SupervisionTimes never;
  never.poll = 1h;
  SupervisionTimes deadlineNow = never;
  deadlineNow.startup = 0ms;
  SupervisionTimes longStop;
  longStop.stop = 10s;
  const Moment moments[] = {
      {"before confirmation", "exec sleep 30", "someone-else", StartKind::normal, {}, SendWhen::after300ms, false},
      {"with the deadline", "exec sleep 30", "someone-else", StartKind::verification, deadlineNow,
       SendWhen::beforeTheStart, false},
      {"with the child's exit", "exit 0", "someone-else", StartKind::normal, never, SendWhen::afterTheExit, false},
      {"during the confirming probe, normal start", "exec sleep 30", token, StartKind::normal, {},
       SendWhen::duringTheProbe, true},
      {"during the confirming probe, verification", "exec sleep 30", token, StartKind::verification, {},
       SendWhen::duringTheProbe, false},
      {"in the stop window", "trap 'touch \"$0\"' TERM; while :; do sleep 0.05; done", token,
       StartKind::verification, longStop, SendWhen::afterSigterm, false},
  };
  for (const Moment& m : moments) {
    // Two rounds: where events are ready together, each takes the other
    // order; elsewhere the signal lands where the scheduler puts it.
    for (std::size_t round = 0; round < 2; ++round) {
      SCOPED_TRACE(std::string(m.name) + ", round " + std::to_string(round));
      const std::string desk = m.deskMayStay ? "desk (reaped|left running)" : "desk reaped";
      EXPECT_EXIT(signalAt(m, round), ::testing::KilledBySignal(SIGTERM),
                  desk + ", nothing waited out\noutcome: interrupted by " + std::to_string(SIGTERM) + "\n");
    }
  }
}

}  // namespace
}  // namespace lumivarde
