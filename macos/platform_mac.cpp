// macOS's side of platform.h.

#include <fcntl.h>
#include <mach-o/dyld.h>
#include <signal.h>
#include <string.h>
#include <sys/event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "descriptors.h"
#include "platform.h"

namespace lumivarde {

std::string startPath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  return std::string(buffer.data());
}

Status closeOtherDescriptorsInChild(posix_spawn_file_actions_t& /*actions*/, short& spawnFlags) {
  spawnFlags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return success();
}

Status waitForExitKeepingZombie(pid_t pid) {
  // waitid(WNOWAIT) also returns for a stopped child here; a kqueue exit
  // watch reports the exit alone.
  UniqueFd queue(kqueue());
  if (!queue.valid()) return systemError("kqueue", errno);
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  struct kevent event;
  int n;
  do {
    n = kevent(queue.get(), &change, 1, &event, 1, nullptr);
  } while (n < 0 && errno == EINTR);
  // ESRCH: the child has already exited and waits as a zombie.
  if (n < 0 && errno != ESRCH) return systemError("kevent", errno);
  if (n > 0 && (event.flags & EV_ERROR) && event.data != ESRCH)
    return systemError("kevent", static_cast<int>(event.data));
  return success();
}

std::string signalName(int signal) {
  if (signal > 0 && signal < NSIG) {
    std::string name = "SIG";
    for (const char* c = sys_signame[signal]; *c; ++c)
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return name;
  }
  return "signal " + std::to_string(signal);
}

const char* curlLibraryPath() { return "/usr/lib/libcurl.4.dylib"; }

// The pipe buffer cannot be sized here.
void enlargePipeBuffer(int /*fd*/, int /*bytes*/) {}

Result<PageMapping> mapFreshPages(std::size_t bytes) {
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (base == MAP_FAILED) return systemError("mmap", errno);
  return PageMapping(base, bytes);
}

}  // namespace lumivarde
