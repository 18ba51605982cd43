#pragma once

// File descriptors: the one owner type, and writing a whole buffer to one.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "error.h"

namespace lumivarde {

// Owns one file descriptor and closes it once. Finding it closed already
// means that something else closed it, and so may since have closed a file
// that took the number over: the process names the descriptor on standard
// error and aborts. Any other failure of the close (EINTR, EIO) still leaves
// the descriptor closed on Linux and macOS, so it is neither retried nor
// reported.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ < 0) return;
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno == EBADF) closedByAnother(fd);
  }

 private:
  [[noreturn]] static void closedByAnother(int fd) {
    std::fprintf(stderr, "lumivarde: descriptor %d was closed by something other than its owner\n", fd);
    std::abort();
  }

  int fd_ = -1;
};

// How long a line to a standard stream waits for its reader to make room.
// That happens only when the stream came non-blocking and its reader let it
// fill up: two seconds see a reader that is busy for a moment get its line,
// and bound what one that never reads can cost, a delay of the exit or of a
// failure's alert, never a send.
inline constexpr std::chrono::milliseconds standardStreamWait{2000};

// Writes all of `bytes` to `fd`, as many writes as that takes, going on
// after an interrupted write. When a non-blocking `fd` is full it waits for
// room, `wait` at most in all, and then fails; a blocking `fd` blocks in its
// writes as usual. Fails on the first write that fails or writes nothing.
Status writeAll(int fd, std::string_view bytes, std::chrono::milliseconds wait);

}  // namespace lumivarde
