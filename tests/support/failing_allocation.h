#pragma once

// Memory running out at one chosen allocation. A test program that links
// failing_allocation.cpp has its allocation functions replaced there; they
// take every block from malloc, as the default ones do. Where a sanitizer's
// runtime is linked into the program it brings its own, and they cannot be
// replaced: available() says so. Kept out of test_support, so that only the
// programs that ask for it have their allocations replaced.

#include <gtest/gtest.h>

#include <cstddef>

namespace testing_support {

// While it lives, one allocation on this thread throws std::bad_alloc; the
// others, and those of other threads, go through.
class FailingAllocation {
 public:
  // The `nth` allocation from here (from 0) fails.
  static FailingAllocation atCount(long nth);
  // The first allocation of at least `bytes` bytes fails.
  static FailingAllocation ofAtLeast(std::size_t bytes);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the chosen allocation was reached, and so failed.
  bool failed() const;

  // Whether this program's allocations can be made to fail.
  static bool available();

 private:
  FailingAllocation() = default;
};

}  // namespace testing_support

// Skips the test, with the reason, where allocations cannot be made to fail.
#define LUMIVARDE_REQUIRE_FAILING_ALLOCATION()                                           \
  do {                                                                                   \
    if (!::testing_support::FailingAllocation::available())                             \
      GTEST_SKIP() << "this build's sanitizer runtime owns the allocation functions"; \
  } while (false)
