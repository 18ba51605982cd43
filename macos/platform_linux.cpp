// Linux's side of platform.h.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform.h"

namespace lumivarde {

std::string startPath() {
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return path ? std::string(path) : std::string();
}

Status closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions, short& /*spawnFlags*/) {
  if (int err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1))
    return systemError("posix_spawn_file_actions_addclosefrom_np", err);
  return success();
}

Status waitForExitKeepingZombie(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      const int err = errno;
      return systemError("waitid", err);
    }
  }
  return success();
}

std::string signalName(int signal) {
  if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
  return "signal " + std::to_string(signal);
}

// One architecture per process, and the loader says why a library does not fit.
Status matchArchitectureOf(const std::string& /*libraryPath*/) { return success(); }

const char* curlLibraryPath() { return "libcurl.so.4"; }

void enlargePipeBuffer(int fd, int bytes) { (void)fcntl(fd, F_SETPIPE_SZ, bytes); }

Result<PageMapping> mapFreshPages(std::size_t bytes) {
  // Map 2 MiB more than asked and trim both ends, which leaves a mapping
  // that starts on a huge-page boundary.
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  const std::size_t padded = bytes + hugePage;
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    const int err = errno;
    return systemError("mmap", err);
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + hugePage - 1) & ~(std::uintptr_t{hugePage} - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = padded - head - bytes;
  if (head > 0) munmap(raw, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* base = reinterpret_cast<void*>(aligned);
  // Only advice: a kernel without transparent huge pages says no, and the
  // small pages serve as well.
  (void)madvise(base, bytes, MADV_HUGEPAGE);
  return PageMapping(base, bytes);
}

}  // namespace lumivarde
