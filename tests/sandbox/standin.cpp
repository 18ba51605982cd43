// The recorder that stands in for osascript, open and Google Chrome in tests.
// It writes one record per call into $LUMIVARDE_TEST_RECORD_DIR (argument
// vector, start path, working folder, environment, open descriptors, the
// signals it started with blocked), then behaves as
// LUMIVARDE_STANDIN_<NAME>_{DELAY_MS,SIGNAL,EXIT} ask.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "descriptors.h"
#include "record_format.h"

extern char** environ;

namespace {

std::string linkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Looked at before anything else is opened, so that only what the caller
// handed on shows.
void recordDescriptors(std::string& record) {
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string target = linkTarget("/proc/self/fd/" + std::to_string(fd));
    record_format::put(record, "fd" + std::to_string(fd), target);
  }
  DIR* listing = opendir("/proc/self/fd");
  if (!listing) return;
  const int own = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    record_format::put(record, "open-fd",
                       std::string(entry->d_name) + " -> " + linkTarget(std::string("/proc/self/fd/") + entry->d_name));
  }
  closedir(listing);
}

// The standard signals (1 to 31, numbered alike everywhere) blocked in the
// mask the caller started this program with.
void recordBlockedSignals(std::string& record) {
  sigset_t mask;
  sigemptyset(&mask);
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  for (int signal = 1; signal < 32; ++signal)
    if (sigismember(&mask, signal) == 1) record_format::put(record, "blocked", std::to_string(signal));
}

bool writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Written under a hidden name and renamed, so that a reader never sees half a record.
bool store(const std::string& dir, const std::string& record, long long nanos) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%020lld", nanos);
  const std::string name = std::string(stamp) + "-" + std::to_string(getpid());
  const std::string hidden = dir + "/." + name;
  {
    const lumivarde::UniqueFd fd(open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid() || !writeAll(fd.get(), record)) return false;
  }
  return rename(hidden.c_str(), (dir + "/" + name).c_str()) == 0;
}

long knob(const std::string& prefix, const char* what) {
  const char* value = std::getenv((prefix + what).c_str());
  return value && *value ? std::strtol(value, nullptr, 10) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  recordDescriptors(record);
  recordBlockedSignals(record);

  const char* execPath = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  const std::string program = execPath ? execPath : (argc > 0 ? argv[0] : "");
  const std::string name = program.substr(program.rfind('/') + 1);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const long long nanos = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;

  record_format::put(record, "program", program);
  for (int i = 0; i < argc; ++i) record_format::put(record, "arg", argv[i]);
  char cwd[4096];
  record_format::put(record, "cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
  for (char** e = environ; e && *e; ++e) record_format::put(record, "env", *e);
  record_format::put(record, "pid", std::to_string(getpid()));
  record_format::put(record, "started-ns", std::to_string(nanos));

  if (const char* dir = std::getenv(record_format::recordDirVariable); dir && *dir) {
    if (!store(dir, record, nanos)) {
      std::fprintf(stderr, "stand-in %s: cannot record into %s: %s\n", name.c_str(), dir, std::strerror(errno));
      return 125;
    }
  }

  const std::string prefix = record_format::knobPrefix(name);
  if (const long delay = knob(prefix, "DELAY_MS"); delay > 0) {
    timespec wait{delay / 1000, (delay % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }
  if (const int ending = static_cast<int>(knob(prefix, "SIGNAL")); ending > 0) {
    ::signal(ending, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ending);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(ending);
  }
  return static_cast<int>(knob(prefix, "EXIT"));
}
