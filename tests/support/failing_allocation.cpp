#include "failing_allocation.h"

#include <cstdlib>
#include <new>

// Clang on Linux links a sanitizer's runtime into the program, and that
// runtime defines every allocation function in one object, which those
// below would collide with.
#if defined(__clang__) && defined(__linux__) && defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define LUMIVARDE_RUNTIME_OWNS_ALLOCATION 1
#endif
#endif

namespace {

// The allocations of this thread still to succeed before one fails; -1: not
// counting.
thread_local long countLeft = -1;
// The size from which an allocation of this thread fails; 0: none.
thread_local std::size_t sizeFrom = 0;
thread_local bool failedOnce = false;

// Whether the allocation of `size` bytes is the chosen one; disarms once it
// is.
[[maybe_unused]] bool failsNow(std::size_t size) {
  const bool chosen = (countLeft >= 0 && countLeft-- == 0) || (sizeFrom != 0 && size >= sizeFrom);
  if (!chosen) return false;
  countLeft = -1;
  sizeFrom = 0;
  failedOnce = true;
  return true;
}

}  // namespace

namespace testing_support {

FailingAllocation FailingAllocation::atCount(long nth) {
  countLeft = nth;
  failedOnce = false;
  return {};
}

FailingAllocation FailingAllocation::ofAtLeast(std::size_t bytes) {
  sizeFrom = bytes;
  failedOnce = false;
  return {};
}

FailingAllocation::~FailingAllocation() {
  countLeft = -1;
  sizeFrom = 0;
}

bool FailingAllocation::failed() const { return failedOnce; }

bool FailingAllocation::available() {
#if defined(LUMIVARDE_RUNTIME_OWNS_ALLOCATION)
  return false;
#else
  return true;
#endif
}

}  // namespace testing_support

#if !defined(LUMIVARDE_RUNTIME_OWNS_ALLOCATION)

// Each form that makes a block here has its release here too, so that no
// block reaches another allocator's release (AddressSanitizer would stop
// that). The array forms and the aligned ones stay the default pairs.
void* operator new(std::size_t size) {
  if (failsNow(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif
