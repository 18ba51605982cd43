#include "desk_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "paths.h"
#include "secure_random.h"

namespace lumivarde {
namespace {

// mkdir -p: each missing folder is made with `mode`; folders that exist keep
// theirs.
Status makeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return success();
    return systemError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = parentPath(path);
  if (parent != path) {
    if (Status made = makeFolders(parent, mode); !made.ok()) return made;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    const int err = errno;
    return systemError("mkdir " + path, err);
  }
  return success();
}

// A fresh random number for a log name. std::random_device could throw; the
// system source reports its failure as a value.
Result<std::uint32_t> randomNameNumber() {
  std::uint32_t number = 0;
  if (Status filled = fillWithSecureRandom(&number, sizeof number); !filled.ok()) return filled.takeError();
  return number;
}

Result<LogHandle> openDeskLog() {
  const std::optional<std::string> home = homeFolder();
  if (!home) return Error{"$HOME is not defined"};
  const std::string path = joinPath({*home, deskLogUnderHome});
  if (Status made = makeFolders(parentPath(path), 0700); !made.ok()) return made.takeError();
  // Appending as well: should two desks ever write at once (a start that
  // had to go without the start lock), each one's lines land after the
  // other's instead of over them.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    return systemError("open " + path, err);
  }
  return LogHandle(std::move(fd), path, LogRemoval::keep);
}

Result<LogHandle> openVerificationLog() {
  const std::string folder = temporaryFolder();
  // O_EXCL never opens an existing name, nor follows a link planted there.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    Result<std::uint32_t> number = randomNameNumber();
    if (!number.ok()) return number.takeError();
    const std::string path = joinPath({folder, "lumivarde-launcher-" + std::to_string(*number) + ".log"});
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.valid()) return LogHandle(std::move(fd), path, LogRemoval::onClose);
    if (errno != EEXIST) {
      const int err = errno;
      return systemError("open " + path, err);
    }
  }
  return Error{"create a log in " + folder + ": too many names taken"};
}

}  // namespace

LogHandle::LogHandle(LogHandle&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::move(other.path_)),
      removal_(std::exchange(other.removal_, LogRemoval::keep)) {}

void LogHandle::close() {
  if (!fd_.valid()) return;
  fd_.reset();
  if (removal_ == LogRemoval::onClose) (void)unlink(path_.c_str());
}

Result<LogHandle> logFile(StartKind kind) {
  return kind == StartKind::verification ? openVerificationLog() : openDeskLog();
}

}  // namespace lumivarde
