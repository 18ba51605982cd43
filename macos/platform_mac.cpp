// macOS's side of platform.h.

#include <crt_externs.h>
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <mach-o/fat.h>
#include <mach-o/loader.h>
#include <mach/machine.h>
#include <signal.h>
#include <string.h>
#include <sys/event.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <vector>

#include "ascii.h"
#include "descriptors.h"
#include "library_architecture.h"
#include "platform.h"
#include "spawn_records.h"

namespace lumivarde {

// The architecture decision declares the Mach-O numbers itself, to be tested
// anywhere; they must be the system's.
static_assert(FAT_MAGIC == machO::fatMagic && FAT_MAGIC_64 == machO::fatMagic64);
static_assert(MH_MAGIC == machO::magic && MH_MAGIC_64 == machO::magic64);
static_assert(sizeof(fat_header) == machO::fatHeaderSize && sizeof(fat_arch) == machO::fatArchSize &&
              sizeof(fat_arch_64) == machO::fatArch64Size);
static_assert(sizeof(mach_header) == machO::machHeaderSize && sizeof(mach_header_64) == machO::machHeader64Size);
static_assert(static_cast<std::uint32_t>(CPU_ARCH_ABI64) == machO::cpuArchAbi64);
static_assert(static_cast<std::uint32_t>(CPU_TYPE_X86) == machO::cpuTypeX86 &&
              static_cast<std::uint32_t>(CPU_TYPE_X86_64) == machO::cpuTypeX86_64);
static_assert(static_cast<std::uint32_t>(CPU_TYPE_ARM) == machO::cpuTypeArm &&
              static_cast<std::uint32_t>(CPU_TYPE_ARM64) == machO::cpuTypeArm64);
static_assert(static_cast<std::uint32_t>(CPU_TYPE_POWERPC) == machO::cpuTypePowerPC &&
              static_cast<std::uint32_t>(CPU_TYPE_POWERPC64) == machO::cpuTypePowerPC64);
static_assert(static_cast<std::uint32_t>(CPU_SUBTYPE_MASK) == machO::cpuSubtypeMask &&
              static_cast<std::uint32_t>(CPU_SUBTYPE_ARM64E) == machO::cpuSubtypeArm64E);

namespace {

Architecture runningArchitecture() {
#if defined(__arm64__) || defined(__aarch64__)
  return Architecture::arm64;
#else
  return Architecture::x86_64;
#endif
}

// The first bytes of the file at `path`, or nothing when it cannot be opened
// or read. Non-blocking, so that a FIFO is not waited on.
std::optional<std::string> readHead(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string head(libraryHeadBytes, '\0');
  std::size_t have = 0;
  while (have < head.size()) {
    const ssize_t n = read(fd.get(), head.data() + have, head.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  head.resize(have);
  return head;
}

// Replaces this process with the x86_64 slice of its own executable: the
// same arguments, environment, descriptors and signal mask. Returns only on
// failure.
Status rerunAsX86_64(const std::string& libraryPath, const std::string& holds) {
  const std::string self = startPath();
  const std::optional<std::string> ownHead = self.empty() ? std::nullopt : readHead(self);
  if (!ownHead || !holdsCodeFor(*ownHead, Architecture::x86_64))
    return Error{libraryPath + " " + holds + ", and this launcher has no x86_64 code to re-run as"};
  SpawnRecords records;
  if (Status made = records.init(); !made.ok()) return made;
  if (int err = posix_spawnattr_setflags(&records.attributes(), POSIX_SPAWN_SETEXEC))
    return systemError("posix_spawnattr_setflags", err);
  cpu_type_t preferred = CPU_TYPE_X86_64;
  size_t taken = 0;
  if (int err = posix_spawnattr_setbinpref_np(&records.attributes(), 1, &preferred, &taken))
    return systemError("posix_spawnattr_setbinpref_np", err);
  // A preference not taken would start the native slice again, which would
  // meet the same library: Apple's arch checks the count for the same reason.
  if (taken != 1)
    return Error{"re-run " + self + " as x86_64: posix_spawnattr_setbinpref_np took " + std::to_string(taken) +
                 " of 1 architecture preference"};
  const int err = posix_spawn(nullptr, self.c_str(), nullptr, &records.attributes(), *_NSGetArgv(), *_NSGetEnviron());
  if (err == EBADARCH)
    return Error{libraryPath + " " + holds +
                     ", which needs Rosetta 2 on this Mac; install it with: "
                     "softwareupdate --install-rosetta --agree-to-license",
                 nullptr};
  return systemError("re-run " + self + " as x86_64", err);
}

}  // namespace

Status matchArchitectureOf(const std::string& libraryPath) {
  const std::optional<std::string> head = readHead(libraryPath);
  if (!head) return success();
  const LibraryDecision decision = decideLibraryArchitecture(*head, runningArchitecture());
  switch (decision.verdict) {
    case LibraryVerdict::loadHere:
      return success();
    case LibraryVerdict::rerunAsX86_64:
      return rerunAsX86_64(libraryPath, decision.description);
    case LibraryVerdict::refuse:
      break;
  }
  return Error{libraryPath + " " + decision.description};
}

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
  if (!queue.valid()) {
    const int err = errno;
    return systemError("kqueue", err);
  }
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  struct kevent event;
  int n;
  do {
    n = kevent(queue.get(), &change, 1, &event, 1, nullptr);
  } while (n < 0 && errno == EINTR);
  // ESRCH: the child has already exited and waits as a zombie.
  if (n < 0 && errno != ESRCH) {
    const int err = errno;
    return systemError("kevent", err);
  }
  if (n > 0 && (event.flags & EV_ERROR) && event.data != ESRCH)
    return systemError("kevent", static_cast<int>(event.data));
  return success();
}

std::string signalName(int signal) {
  if (signal > 0 && signal < NSIG) {
    std::string name = "SIG";
    for (const char* c = sys_signame[signal]; *c; ++c) name += toAsciiUpper(*c);
    return name;
  }
  return "signal " + std::to_string(signal);
}

const char* curlLibraryPath() { return "/usr/lib/libcurl.4.dylib"; }

// The pipe buffer cannot be sized here.
void enlargePipeBuffer(int /*fd*/, int /*bytes*/) {}

Result<PageMapping> mapFreshPages(std::size_t bytes) {
  void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
  if (base == MAP_FAILED) {
    const int err = errno;
    return systemError("mmap", err);
  }
  return PageMapping(base, bytes);
}

}  // namespace lumivarde
