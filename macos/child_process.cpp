#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "descriptors.h"
#include "mutex.h"
#include "platform.h"

extern char** environ;

namespace lumivarde {
namespace {

// What one start holds until posix_spawn has returned.
struct SpawnSetup {
  SpawnRecords records;
  // The child's output, held above 2 until the start is done (see prepare).
  UniqueFd output;
};

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

Status prepare(const ChildSpec& child, const GivenSignalMask& mask, SpawnSetup& setup) {
  if (Status made = setup.records.init(); !made.ok()) return made;

  // The output is copied above 2 first. Were it 0, 1 or 2 itself, opening
  // the null device on 0 could close it before it is copied, and a dup2 onto
  // its own number keeps its close-on-exec flag on macOS.
  if (child.outputFd >= 0) {
    setup.output = UniqueFd(fcntl(child.outputFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!setup.output.valid()) {
      const int err = errno;
      return systemError("copy the output descriptor", err);
    }
  }
  const int output = setup.output.get();

  posix_spawn_file_actions_t& actions = setup.records.actions();
  int err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!err && output < 0)
    err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!err && output < 0)
    err = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!err && output >= 0) err = posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  if (!err && output >= 0) err = posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  if (!err && !child.workingDirectory.empty())
    err = posix_spawn_file_actions_addchdir_np(&actions, child.workingDirectory.c_str());
  if (err) return systemError("posix_spawn", err);

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (Status closing = closeOtherDescriptorsInChild(actions, flags); !closing.ok()) return closing;

  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  err = posix_spawnattr_setsigmask(&setup.records.attributes(), &mask.signals());
  if (!err) err = posix_spawnattr_setsigdefault(&setup.records.attributes(), &defaults);
  if (!err) err = posix_spawnattr_setflags(&setup.records.attributes(), flags);
  if (err) return systemError("posix_spawn", err);
  return success();
}

}  // namespace

// What the owner and an exit watch share: the lock under which the child is
// signalled and reaped, and whether it has been.
struct ChildProcess::State {
  // Set by the spawn, before the state is shared.
  pid_t pid = -1;
  Mutex lock;
  ConditionVariable reapedWake;
  bool reaped LUMIVARDE_GUARDED_BY(lock) = false;
  bool watched LUMIVARDE_GUARDED_BY(lock) = false;
};

namespace {

Status describeEnd(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return success();
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return Error{"signal: " + signalName(WTERMSIG(status))};
  return Error{"wait status " + std::to_string(status)};
}

// One reap without blocking, under the state's lock: none while the child
// still runs.
std::optional<Status> reapIfExited(ChildProcess::State& child) LUMIVARDE_REQUIRES(child.lock) {
  int status = 0;
  const pid_t reaped = waitpid(child.pid, &status, WNOHANG);
  const int err = errno;
  if (reaped == 0 || (reaped < 0 && err == EINTR)) return std::nullopt;
  child.reaped = true;
  child.reapedWake.notifyAll();
  if (reaped < 0) return systemError("wait for child " + std::to_string(child.pid), err);
  return describeEnd(status);
}

// Polls until the child is reaped, or until `giveUp` when one is given.
// Between polls the lock is let go, so signalling goes on meanwhile.
std::optional<Status> pollReap(ChildProcess::State& child, MutexLock& held,
                               std::optional<std::chrono::steady_clock::time_point> giveUp)
    LUMIVARDE_REQUIRES(child.lock) {
  constexpr std::chrono::milliseconds pollEvery{5};
  for (;;) {
    if (std::optional<Status> ended = reapIfExited(child)) return ended;
    const auto now = std::chrono::steady_clock::now();
    if (giveUp && now >= *giveUp) return std::nullopt;
    child.reapedWake.waitUntil(held, giveUp ? std::min(now + pollEvery, *giveUp) : now + pollEvery);
  }
}

// Learns of the exit without reaping, so that the id stays reserved while
// the lock is not held, then reaps under the lock, at the first poll. Where
// the platform's watch fails, the polls wait for the exit instead.
Status reapOnceExited(ChildProcess::State& child) LUMIVARDE_EXCLUDES(child.lock) {
  (void)waitForExitKeepingZombie(child.pid);
  MutexLock guard(child.lock);
  return *pollReap(child, guard, std::nullopt);
}

// The exit watch's thread.
void watchUntilExit(std::shared_ptr<ChildProcess::State> child, std::function<void(Status)> onExit) {
  onExit(reapOnceExited(*child));
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (!state_) return;
  State& child = *state_;
  MutexLock guard(child.lock);
  if (child.reaped) return;
  (void)kill(child.pid, SIGKILL);
  const auto giveUp = std::chrono::steady_clock::now() + reapBound;
  if (!child.watched) {
    (void)pollReap(child, guard, giveUp);
    return;
  }
  while (!child.reaped && std::chrono::steady_clock::now() < giveUp) child.reapedWake.waitUntil(guard, giveUp);
}

pid_t ChildProcess::pid() const { return state_ ? state_->pid : -1; }

void ChildProcess::signal(int signal) const {
  if (!state_) return;
  MutexLock guard(state_->lock);
  if (!state_->reaped) (void)kill(state_->pid, signal);
}

Status ChildProcess::wait() {
  if (!state_) return Error{"wait for a child that was let go"};
  return reapOnceExited(*state_);
}

Status ChildProcess::watchExit(std::function<void(Status)> onExit) {
  if (!state_) return Error{"watch a child that was let go"};
  {
    MutexLock guard(state_->lock);
    state_->watched = true;
  }
  Result<std::thread> watch = startThread("start the exit watch", watchUntilExit, state_, std::move(onExit));
  if (watch.ok()) {
    watch->detach();
    return success();
  }
  {
    // No watch runs: the owner reaps the child itself again.
    MutexLock guard(state_->lock);
    state_->watched = false;
  }
  return watch.takeError();
}

Result<ChildProcess> spawnChild(const ChildSpec& child, const GivenSignalMask& mask) {
  SpawnSetup setup;
  if (Status prepared = prepare(child, mask, setup); !prepared.ok())
    return wrapError("start " + child.program + ": ", prepared.takeError());
  std::vector<char*> argv = pointers(child.args);
  std::vector<char*> envp;
  if (child.environment) envp = pointers(*child.environment);
  // Made before the child exists: once the spawn has succeeded, nothing may
  // fail before the child has its owner, which kills and reaps it.
  auto state = std::make_shared<ChildProcess::State>();
  const int err = posix_spawn(&state->pid, child.program.c_str(), &setup.records.actions(),
                              &setup.records.attributes(), argv.data(),
                              child.environment ? envp.data() : environ);
  if (err) return systemError("start " + child.program, err);
  return ChildProcess(std::move(state));
}

Status runToCompletion(const ChildSpec& child, const GivenSignalMask& mask) {
  Result<ChildProcess> started = spawnChild(child, mask);
  if (!started.ok()) return started.takeError();
  return started->wait();
}

GivenSignalMask GivenSignalMask::readAtEntry() {
  sigset_t signals;
  sigemptyset(&signals);
  // Fails only for a bad `how`, and SIG_SETMASK with no new set reads.
  (void)pthread_sigmask(SIG_SETMASK, nullptr, &signals);
  return GivenSignalMask(signals);
}

std::vector<std::string> dedupEnvironment(const std::vector<std::string>& entries) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string_view entry = *it;
    const auto eq = entry.find('=');
    if (seen.insert(entry.substr(0, eq)).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
  return result;
}

}  // namespace lumivarde
