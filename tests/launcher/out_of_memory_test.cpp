// Memory running out at each allocation in turn, in the functions that
// promise to leave nothing behind when they fail: the allocation a test
// chooses throws std::bad_alloc, on the thread that chose it, and the loops
// go on until the chosen allocation is no longer reached.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "child_process.h"
#include "error_assertions.h"
#include "failing_allocation.h"
#include "interruption.h"
#include "run_process.h"

namespace lumivarde {
namespace {

// Far more allocations than any of these calls makes.
constexpr long allocationBound = 1000;

// Runs `call` with its `nth` allocation (from 0) failing; true when that
// allocation was reached.
template <class Call>
bool failingAllocation(long nth, Call call) {
  const auto failing = testing_support::FailingAllocation::atCount(nth);
  call();
  return failing.failed();
}

// The test has no child at all, reaped or not.
bool noChildLeft() { return testing_support::childReaped(-1); }

ChildSpec sleeper() {
  ChildSpec child;
  child.program = "/bin/sh";
  child.args = {"/bin/sh", "-c", "exec sleep 30"};
  return child;
}

// Whatever allocation fails, a child that was spawned has its owner, which
// kills and reaps it: none is left running unowned.
TEST(OutOfMemory, ASpawnNeverLeavesAChildWithoutItsOwner) {
  LUMIVARDE_REQUIRE_FAILING_ALLOCATION();
  const GivenSignalMask given = GivenSignalMask::readAtEntry();
  const ChildSpec child = sleeper();
  bool reached = true;
  for (long nth = 0; reached && nth < allocationBound; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    reached = failingAllocation(nth, [&] {
      try {
        const Result<ChildProcess> started = spawnChild(child, given);
      } catch (const std::bad_alloc&) {
      }
    });
    ASSERT_TRUE(noChildLeft()) << "a child runs without its owner";
  }
  EXPECT_FALSE(reached) << "still allocating after " << allocationBound;
}

// Whatever allocation fails, the exit watch either runs or fails as an error
// value with nothing started, and the owner then kills and reaps the child
// itself; a watch left marked as running would leave that to nobody.
TEST(OutOfMemory, AnExitWatchRunsOrLeavesTheReapingToTheOwner) {
  LUMIVARDE_REQUIRE_FAILING_ALLOCATION();
  const GivenSignalMask given = GivenSignalMask::readAtEntry();
  bool reached = true;
  for (long nth = 0; reached && nth < allocationBound; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    Result<ChildProcess> child = spawnChild(sleeper(), given);
    ASSERT_TRUE(testing_support::succeeded(child));
    Status watching = success();
    bool escaped = false;
    reached = failingAllocation(nth, [&] {
      try {
        watching = child->watchExit([](Status) {});
      } catch (const std::bad_alloc&) {
        escaped = true;
      }
    });
    EXPECT_FALSE(escaped) << "a failed start is an error value";
    EXPECT_EQ(testing_support::failureMessage(watching).value_or("").starts_with("start the exit watch: "), reached);
    const auto start = std::chrono::steady_clock::now();
    { const ChildProcess gone = std::move(*child); }
    EXPECT_TRUE(noChildLeft()) << "the child was killed and reaped";
    EXPECT_LT(std::chrono::steady_clock::now() - start, reapBound) << "the owner waited for a watch";
  }
  EXPECT_FALSE(reached) << "still allocating after " << allocationBound;
}

// What a start of the stop signals with its `nth` allocation failing left:
// said on standard error, with status 0 when that allocation was reached
// and 10 when the start made fewer.
[[noreturn]] void startStopSignalsFailing(long nth) {
  const GivenSignalMask given = GivenSignalMask::readAtEntry();
  std::optional<Result<StopSignals>> stops;
  std::string ending = "a failure";
  const bool reached = failingAllocation(nth, [&] {
    try {
      stops.emplace(StopSignals::start(given));
      if (stops->ok()) ending = "a start";
    } catch (const std::bad_alloc&) {
      ending = "an escaped exception";
    }
  });
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  const bool maskAsGiven = sigismember(&mask, SIGTERM) == sigismember(&given.signals(), SIGTERM);
  std::fprintf(stderr, "%s, %s\n", ending.c_str(), maskAsGiven ? "mask as given" : "signals blocked");
  _exit(reached ? 0 : 10);
}

// Whatever allocation fails, the stop signals either start or fail with
// nothing blocked and no waiter, and the failure is an error value once
// they are blocked.
TEST(OutOfMemoryDeathTest, TheStopSignalsStartOrLeaveTheMaskAsGiven) {
  LUMIVARDE_REQUIRE_FAILING_ALLOCATION();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int status = 0;
  const auto exited = [&status](int waitStatus) {
    status = waitStatus;
    return WIFEXITED(waitStatus) && (WEXITSTATUS(waitStatus) == 0 || WEXITSTATUS(waitStatus) == 10);
  };
  for (long nth = 0; nth < allocationBound; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    EXPECT_EXIT(startStopSignalsFailing(nth), exited,
                "^(an escaped exception, mask as given|a failure, mask as given|a start, signals blocked)\n$");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 10) return;
  }
  ADD_FAILURE() << "still allocating after " << allocationBound;
}

}  // namespace
}  // namespace lumivarde
