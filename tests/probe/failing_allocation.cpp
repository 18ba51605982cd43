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

// Armed when not 0; the failure sets it back to 0.
thread_local std::size_t failFrom = 0;
thread_local bool failedOnce = false;

}  // namespace

namespace testing_support {

FailingAllocation::FailingAllocation(std::size_t bytes) {
  failFrom = bytes;
  failedOnce = false;
}

FailingAllocation::~FailingAllocation() { failFrom = 0; }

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
  if (failFrom != 0 && size >= failFrom) {
    failFrom = 0;
    failedOnce = true;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif
