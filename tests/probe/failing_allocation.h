#pragma once

// One allocation that fails as memory running out would. A test program that
// links failing_allocation.cpp has the allocation functions replaced there;
// they take every block from malloc, as the default ones do. Where a
// sanitizer's runtime is linked into the program it brings its own, and they
// cannot be replaced: available() says so.

#include <cstddef>

namespace testing_support {

// While it lives, the first allocation of at least `bytes` bytes on this
// thread throws std::bad_alloc; the others, and those of other threads, go
// through.
class FailingAllocation {
 public:
  explicit FailingAllocation(std::size_t bytes);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether that allocation has failed yet.
  bool failed() const;

  // Whether this program's allocations can be made to fail.
  static bool available();
};

}  // namespace testing_support
