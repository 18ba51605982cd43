#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "descriptors.h"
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

Status prepare(const ChildSpec& child, SpawnSetup& setup) {
  if (Status made = setup.records.init(); !made.ok()) return made;

  // The output is copied above 2 first. Were it 0, 1 or 2 itself, opening
  // the null device on 0 could close it before it is copied, and a dup2 onto
  // its own number keeps its close-on-exec flag on macOS.
  if (child.outputFd >= 0) {
    setup.output = UniqueFd(fcntl(child.outputFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!setup.output.valid()) return systemError("copy the output descriptor", errno);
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

  sigset_t mask;
  if (child.signalMask)
    mask = *child.signalMask;
  else
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  err = posix_spawnattr_setsigmask(&setup.records.attributes(), &mask);
  if (!err) err = posix_spawnattr_setsigdefault(&setup.records.attributes(), &defaults);
  if (!err) err = posix_spawnattr_setflags(&setup.records.attributes(), flags);
  if (err) return systemError("posix_spawn", err);
  return success();
}

}  // namespace

Result<pid_t> spawnChild(const ChildSpec& child) {
  SpawnSetup setup;
  if (Status prepared = prepare(child, setup); !prepared.ok())
    return wrapError("start " + child.program + ": ", prepared.takeError());
  std::vector<char*> argv = pointers(child.args);
  std::vector<char*> envp;
  if (child.environment) envp = pointers(*child.environment);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, child.program.c_str(), &setup.records.actions(),
                              &setup.records.attributes(), argv.data(),
                              child.environment ? envp.data() : environ);
  if (err) return systemError("start " + child.program, err);
  return pid;
}

Status reapChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait for child " + std::to_string(pid), errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return success();
    return Error{"exit status " + std::to_string(WEXITSTATUS(status)), nullptr};
  }
  if (WIFSIGNALED(status)) return Error{"signal: " + signalName(WTERMSIG(status)), nullptr};
  return Error{"wait status " + std::to_string(status), nullptr};
}

Status runToCompletion(const ChildSpec& child) {
  Result<pid_t> pid = spawnChild(child);
  if (!pid.ok()) return pid.takeError();
  return reapChild(*pid);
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
