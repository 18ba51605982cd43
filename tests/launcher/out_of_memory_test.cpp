// Memory running out at each allocation in turn, in the functions that
// promise to leave nothing behind when they fail. Every operator new of this
// program counts down and throws std::bad_alloc at the allocation a test
// chooses, on the thread that chose it; the loops go on until the chosen
// allocation is no longer reached.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

#include "child_process.h"
#include "error_assertions.h"

namespace {

// The number of allocations still to succeed before one fails; -1: none fails.
thread_local long allocationsLeft = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (allocationsLeft >= 0 && allocationsLeft-- == 0) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

// Both operators are replaced, so their memory comes from malloc; the
// compiler, seeing a free() of what operator new returned, cannot know that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace lumivarde {
namespace {

// Far more allocations than any of these calls makes.
constexpr long allocationBound = 1000;

// Runs `call` with its `nth` allocation (from 0) failing; true when that
// allocation was reached.
template <class Call>
bool failingAllocation(long nth, Call call) {
  allocationsLeft = nth;
  call();
  const bool reached = allocationsLeft < 0;
  allocationsLeft = -1;
  return reached;
}

// The test has no child at all, reaped or not.
bool noChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

ChildSpec sleeper() {
  ChildSpec child;
  child.program = "/bin/sh";
  child.args = {"/bin/sh", "-c", "exec sleep 30"};
  return child;
}

// Whatever allocation fails, a child that was spawned has its owner, which
// kills and reaps it: none is left running unowned.
TEST(OutOfMemory, ASpawnNeverLeavesAChildWithoutItsOwner) {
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

}  // namespace
}  // namespace lumivarde
