// The stop signals in-process: the waiter, the deferral and the end as the
// signal. Blocking the signals and starting the waiter last as long as the
// process, so each case runs in a death test of its own, in a freshly
// started copy of this program, and says on standard error what it saw.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "error_assertions.h"
#include "platform.h"
#include "process_state.h"
#include "stop_signal_steps.h"

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::awaitCaught;
using testing_support::endAsTheEntry;
using testing_support::say;
using testing_support::startStopSignals;
using testing_support::takeCaught;

constexpr int stopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

// Death tests run first, and each in a new copy of the program: the waiter
// is a thread.
class StopSignalsDeathTest : public ::testing::Test {
 protected:
  StopSignalsDeathTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Outside a deferral (before any, or after one has ended) the waiter ends
// the process as the signal would, at once.
enum class Outside { beforeAnyDeferral, afterADeferral };

[[noreturn]] void signalOutsideADeferral(int number, Outside when) {
  StopSignals stops = startStopSignals();
  if (when == Outside::afterADeferral) {
    Deferral deferral = stops.defer();
    (void)deferral.end(success());
  }
  kill(getpid(), number);
  std::this_thread::sleep_for(10s);
  say("still running");
  _exit(0);
}

TEST_F(StopSignalsDeathTest, OutsideADeferralTheWaiterEndsTheProcessAsTheSignal) {
  for (const int number : stopSignalNumbers) {
    for (const Outside when : {Outside::beforeAnyDeferral, Outside::afterADeferral}) {
      SCOPED_TRACE(lumivarde::signalName(number) + (when == Outside::afterADeferral ? ", after a deferral" : ", before any"));
      EXPECT_EXIT(signalOutsideADeferral(number, when), ::testing::KilledBySignal(number), "");
    }
  }
}

// In a deferral the waiter hands the signal to caught() and nothing more:
// the process lives on until the start has ended and the entry ends it.
[[noreturn]] void signalTakenInADeferral(int number) {
  StopSignals stops = startStopSignals();
  Deferral deferral = stops.defer();
  kill(getpid(), number);
  const StopSignal caught = takeCaught(deferral);
  say("caught " + std::to_string(static_cast<int>(caught)));
  // Long enough for a waiter that also acted on the signal to have ended the
  // process meanwhile.
  std::this_thread::sleep_for(200ms);
  endAsTheEntry(deferral.end(Interruption{caught}));
}

TEST_F(StopSignalsDeathTest, InADeferralTheSignalReachesTheStartAlone) {
  for (const int number : stopSignalNumbers) {
    SCOPED_TRACE(lumivarde::signalName(number));
    const std::string text = std::to_string(number);
    EXPECT_EXIT(signalTakenInADeferral(number), ::testing::KilledBySignal(number),
                "caught " + text + "\noutcome: interrupted by " + text + "\n");
  }
}

// A signal caught and not taken by the time the deferral ends wins over how
// the start ended, unless the start already ended by a signal.
enum class StartEnd { success, failure, interruption };

Outcome outcomeOf(StartEnd end) {
  switch (end) {
    case StartEnd::success:
      return success();
    case StartEnd::failure:
      return Error{"the local desk did not start"};
    case StartEnd::interruption:
      break;
  }
  return Interruption{StopSignal::interrupt};
}

[[noreturn]] void signalLeftInADeferral(StartEnd end) {
  StopSignals stops = startStopSignals();
  Deferral deferral = stops.defer();
  kill(getpid(), SIGTERM);
  awaitCaught(deferral);
  endAsTheEntry(deferral.end(outcomeOf(end)));
}

TEST_F(StopSignalsDeathTest, ASignalLeftInTheDeferralWinsUnlessTheStartWasInterrupted) {
  struct Case {
    const char* name;
    StartEnd end;
    int endedBy;
  } cases[] = {
      {"after a success", StartEnd::success, SIGTERM},
      {"after a failure", StartEnd::failure, SIGTERM},
      {"after an interruption by SIGINT", StartEnd::interruption, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(signalLeftInADeferral(c.end), ::testing::KilledBySignal(c.endedBy),
                "outcome: interrupted by " + std::to_string(c.endedBy) + "\n");
  }
}

// An exception that escapes the deferral ends it on the way out; a signal
// caught meanwhile then ends the process at once, before any handler runs.
[[noreturn]] void signalLeftWhenAnExceptionEscapes() {
  StopSignals stops = startStopSignals();
  try {
    Deferral deferral = stops.defer();
    kill(getpid(), SIGHUP);
    awaitCaught(deferral);
    say("caught");
    throw std::runtime_error("escaped");
  } catch (const std::runtime_error&) {
    say("handled");
  }
  _exit(0);
}

TEST_F(StopSignalsDeathTest, AnEscapingExceptionEndsTheProcessByASignalCaughtMeanwhile) {
  EXPECT_EXIT(signalLeftWhenAnExceptionEscapes(), ::testing::KilledBySignal(SIGHUP), "caught\n$");
}

// Those ignored or blocked when the launcher started stay so; the others
// are still caught.
enum class StartedWith { ignored, blocked };

[[noreturn]] void signalLeftAlone(int number, StartedWith how, int watched) {
  if (how == StartedWith::ignored) {
    signal(number, SIG_IGN);
  } else {
    const sigset_t only = testing_support::onlySignal(number);
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
  }
  StopSignals stops = startStopSignals();
  Deferral deferral = stops.defer();
  kill(getpid(), number);
  kill(getpid(), watched);
  const StopSignal caught = takeCaught(deferral);
  say("caught " + std::to_string(static_cast<int>(caught)));
  // Time for a stray post of the first signal.
  std::this_thread::sleep_for(200ms);
  say("then " + testing_support::outcomeText(deferral.end(success())));

  struct sigaction action {};
  sigaction(number, nullptr, &action);
  sigset_t mask, pending;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigpending(&pending);
  say(std::string(action.sa_handler == SIG_IGN ? "ignored" : "not ignored") + ", " +
      (sigismember(&mask, number) == 1 ? "blocked" : "not blocked") + ", " +
      (sigismember(&pending, number) == 1 ? "pending" : "not pending"));
  _exit(0);
}

TEST_F(StopSignalsDeathTest, SignalsIgnoredOrBlockedAtTheStartAreLeftAlone) {
  struct Case {
    const char* name;
    int number;
    StartedWith how;
    int watched;  // sent after it, and caught
    const char* state;
  } cases[] = {
      {"SIGTERM ignored", SIGTERM, StartedWith::ignored, SIGINT, "ignored, not blocked, not pending"},
      {"SIGHUP ignored", SIGHUP, StartedWith::ignored, SIGTERM, "ignored, not blocked, not pending"},
      // Never taken by the waiter: still waiting for whoever unblocks it.
      {"SIGINT blocked", SIGINT, StartedWith::blocked, SIGHUP, "not ignored, blocked, pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(signalLeftAlone(c.number, c.how, c.watched), ::testing::ExitedWithCode(0),
                "caught " + std::to_string(c.watched) + "\nthen ok\n" + c.state + "\n");
  }
}

}  // namespace
}  // namespace lumivarde
