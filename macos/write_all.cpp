#include "write_all.h"

#include <unistd.h>

#include <cerrno>

namespace lumivarde {

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write", errno);
    if (n == 0) return Error{"write: nothing written", nullptr};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return success();
}

}  // namespace lumivarde
