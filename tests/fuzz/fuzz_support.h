#pragma once

// What the fuzz targets share: a property check that stops the run, and the
// input in a heap block of exactly its size whose bytes past what the reader
// may read are poisoned, so that AddressSanitizer stops any read beyond
// either.

#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace fuzz_support {

// Traps, and libFuzzer keeps the input, unless `holds`.
inline void require(bool holds) {
  if (!holds) __builtin_trap();
}

class GuardedInput {
 public:
  // A copy of the `size` bytes at `data`, of which the first `readable` may
  // be read.
  GuardedInput(const std::uint8_t* data, std::size_t size, std::size_t readable)
      : block_(std::make_unique<char[]>(size)), size_(size), beyond_(size > readable ? size - readable : 0) {
    if (size > 0) std::memcpy(block_.get(), data, size);
    ASAN_POISON_MEMORY_REGION(block_.get() + size_ - beyond_, beyond_);
  }
  ~GuardedInput() { ASAN_UNPOISON_MEMORY_REGION(block_.get() + size_ - beyond_, beyond_); }
  GuardedInput(const GuardedInput&) = delete;
  GuardedInput& operator=(const GuardedInput&) = delete;

  std::string_view bytes() const { return {block_.get(), size_}; }
  // How many bytes lie past the readable ones.
  std::size_t beyond() const { return beyond_; }

 private:
  std::unique_ptr<char[]> block_;
  std::size_t size_;
  std::size_t beyond_;
};

}  // namespace fuzz_support
