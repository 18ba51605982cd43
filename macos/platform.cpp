#include "platform.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#include <sys/event.h>
#include <vector>
#elif defined(__linux__)
#include <sys/auxv.h>
#else
#error "only macOS and Linux are supported"
#endif

namespace lumivarde {

std::string startPath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  return std::string(buffer.data());
#else
  const char* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  return path ? std::string(path) : std::string();
#endif
}

Status closeOtherDescriptorsInChild(posix_spawn_file_actions_t& actions, short& spawnFlags) {
#if defined(__APPLE__)
  (void)actions;
  spawnFlags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return success();
#else
  (void)spawnFlags;
  if (int err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1))
    return systemError("posix_spawn_file_actions_addclosefrom_np", err);
  return success();
#endif
}

Status waitForExitKeepingZombie(pid_t pid) {
#if defined(__APPLE__)
  // waitid(WNOWAIT) also returns for a stopped child here; a kqueue exit
  // watch reports the exit alone.
  int queue = kqueue();
  if (queue < 0) return systemError("kqueue", errno);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  struct kevent event;
  int n;
  do {
    n = kevent(queue, &change, 1, &event, 1, nullptr);
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  close(queue);
  // ESRCH: the child has already exited and waits as a zombie.
  if (n < 0 && err != ESRCH) return systemError("kevent", err);
  if (n > 0 && (event.flags & EV_ERROR) && event.data != ESRCH)
    return systemError("kevent", static_cast<int>(event.data));
  return success();
#else
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return systemError("waitid", errno);
  }
  return success();
#endif
}

std::string signalName(int signal) {
#if defined(__APPLE__)
  if (signal > 0 && signal < NSIG) {
    std::string name = "SIG";
    for (const char* c = sys_signame[signal]; *c; ++c)
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return name;
  }
#else
  if (const char* abbrev = sigabbrev_np(signal)) return std::string("SIG") + abbrev;
#endif
  return "signal " + std::to_string(signal);
}

const char* curlLibraryPath() {
#if defined(__APPLE__)
  return "/usr/lib/libcurl.4.dylib";
#else
  return "libcurl.so.4";
#endif
}

Status openNonBlockingPipe(int fds[2]) {
#if defined(__linux__)
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return systemError("pipe", errno);
#else
  // No pipe2 here: another thread that starts a child in between could leak
  // the ends, but every child is started with only its own descriptors.
  if (pipe(fds) != 0) return systemError("pipe", errno);
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[i], F_SETFL, O_NONBLOCK) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      return systemError("pipe", err);
    }
  }
#endif
  return success();
}

void enlargePipeBuffer(int fd, int bytes) {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  (void)fcntl(fd, F_SETPIPE_SZ, bytes);
#else
  (void)fd;
  (void)bytes;
#endif
}

Result<PageMapping> mapFreshPages(std::size_t bytes) {
#if defined(__linux__)
  // Map 2 MiB more than asked and trim both ends, which leaves a mapping
  // that starts on a huge-page boundary.
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  const std::size_t padded = bytes + hugePage;
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return systemError("mmap", errno);
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + hugePage - 1) & ~(std::uintptr_t{hugePage} - 1);
  const std::size_t head = aligned - start;
  const std::size_t tail = padded - head - bytes;
  if (head > 0) munmap(raw, head);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  void* base = reinterpret_cast<void*>(aligned);
#if defined(MADV_HUGEPAGE)
  // Only advice: a kernel without transparent huge pages says no, and the
  // small pages serve as well.
  (void)madvise(base, bytes, MADV_HUGEPAGE);
#endif
  return PageMapping{base, bytes};
#else
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (base == MAP_FAILED) return systemError("mmap", errno);
  return PageMapping{base, bytes};
#endif
}

void unmapPages(const PageMapping& mapping) {
  if (mapping.base) munmap(mapping.base, mapping.bytes);
}

}  // namespace lumivarde
