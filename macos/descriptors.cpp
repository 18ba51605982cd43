#include "descriptors.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace lumivarde {

Status writeAll(int fd, std::string_view bytes, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + wait;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Error{"write: the reader made no room in time"};
      // Room, a hang-up or an error: the next write tells which.
      pollfd output = {fd, POLLOUT, 0};
      if (poll(&output, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
        const int err = errno;
        return systemError("wait to write", err);
      }
      continue;
    }
    if (n < 0) {
      const int err = errno;
      return systemError("write", err);
    }
    if (n == 0) return Error{"write: nothing written"};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

}  // namespace lumivarde
