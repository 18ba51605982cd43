#include "run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "child_process.h"
#include "test_platform.h"

extern char** environ;

namespace testing_support {
namespace {

using Clock = std::chrono::steady_clock;
using lumivarde::UniqueFd;

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

}  // namespace

Pipe makePipe() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  Pipe made{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (const UniqueFd* end : {&made.read, &made.write})
    if (fcntl(end->get(), F_SETFD, FD_CLOEXEC) != 0)
      throw std::runtime_error(std::string("pipe close-on-exec: ") + std::strerror(errno));
  return made;
}

namespace {

// Throws with the call's name and reason when a posix_spawn_* call failed.
void check(int err, const std::string& program, const char* call) {
  if (err) throw std::runtime_error("start " + program + ": " + call + ": " + std::strerror(err));
}

}  // namespace

int startProcess(const StartRequest& request) {
  const std::string& program = request.args.at(0);
  lumivarde::SpawnRecords records;
  if (lumivarde::Status made = records.init(); !made.ok())
    throw std::runtime_error("start " + program + ": " + made.error().message);

  posix_spawn_file_actions_t& actions = records.actions();
  const int streams[3] = {request.in, request.out, request.err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0)
      check(posix_spawn_file_actions_adddup2(&actions, streams[target], target), program,
            "posix_spawn_file_actions_adddup2");
    else
      check(posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0),
            program, "posix_spawn_file_actions_addopen");
  }
  short flags = POSIX_SPAWN_SETSIGDEF;
  // Whatever the test runner left open stays out of the child.
  check(keepOtherDescriptorsFromChild(actions, flags), program, "closing the other descriptors");
  if (!request.workingDirectory.empty())
    check(posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str()), program,
          "posix_spawn_file_actions_addchdir_np");
  posix_spawnattr_t& attributes = records.attributes();
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  check(posix_spawnattr_setsigdefault(&attributes, &defaults), program, "posix_spawnattr_setsigdefault");
  if (request.ownGroup) {
    check(posix_spawnattr_setpgroup(&attributes, 0), program, "posix_spawnattr_setpgroup");
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  check(posix_spawnattr_setflags(&attributes, flags), program, "posix_spawnattr_setflags");

  std::vector<char*> argv = pointers(request.args);
  std::vector<char*> envp;
  if (request.environment) envp = pointers(*request.environment);
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                                 request.environment ? envp.data() : environ);
  if (failed) throw std::runtime_error("start " + program + ": " + std::strerror(failed));
  return pid;
}

void exchangeStreams(UniqueFd in, const std::string& input, UniqueFd out, UniqueFd err, RunResult& result,
                     Clock::time_point deadline,
                     const std::function<void(const RunResult&, bool)>& onOutput) {
  std::size_t written = 0;
  if (input.empty()) in.reset();
  if (in.valid() && fcntl(in.get(), F_SETFL, O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("input non-blocking: ") + std::strerror(errno));
  while (out.valid() || err.valid()) {
    if (onOutput) onOutput(result, !out.valid());
    pollfd fds[3];
    int n = 0;
    if (out.valid()) fds[n++] = {out.get(), POLLIN, 0};
    if (err.valid()) fds[n++] = {err.get(), POLLIN, 0};
    if (in.valid()) fds[n++] = {in.get(), POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      break;
    }
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in.get()) {
        const ssize_t w = write(in.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) in.reset();
        continue;
      }
      UniqueFd& stream = fds[i].fd == out.get() ? out : err;
      char buffer[65536];
      const ssize_t r = read(stream.get(), buffer, sizeof buffer);
      std::string& sink = &stream == &out ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        stream.reset();
      }
    }
  }
  if (onOutput) onOutput(result, true);
}

void reapProcess(int pid, Clock::time_point deadline, KillScope scope, RunResult& result) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return;
    if (Clock::now() > deadline) {
      result.timedOut = true;
      kill(scope == KillScope::group ? -pid : pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

RunResult runProgram(const RunRequest& request) {
  Pipe in = makePipe();
  Pipe out = makePipe();
  Pipe err = makePipe();
  StartRequest start;
  start.args = request.args;
  start.environment = request.environment;
  start.workingDirectory = request.workingDirectory;
  start.in = in.read.get();
  start.out = out.write.get();
  start.err = err.write.get();
  // Its own process group, so that a time-out ends all of it.
  start.ownGroup = true;
  const auto begin = Clock::now();
  const int pid = startProcess(start);
  // The child holds its own copies; ours would keep its output from closing.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  RunResult result;
  const auto deadline = begin + request.timeLimit;
  exchangeStreams(std::move(in.write), request.input, std::move(out.read), std::move(err.read), result, deadline);
  if (result.timedOut) kill(-pid, SIGKILL);
  // The output closes when the program ends or hands it on; wait for the end.
  reapProcess(pid, deadline, KillScope::group, result);
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  return result;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& o : overrides) {
    const std::string key = o.substr(0, o.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.substr(0, e.find('=')) == key; });
    if (o.find('=') != std::string::npos) env.push_back(o);
  }
  return env;
}

ScopedEnvironment::ScopedEnvironment(const std::vector<std::string>& changes) {
  for (const std::string& change : changes) {
    const std::string key = change.substr(0, change.find('='));
    const char* old = std::getenv(key.c_str());
    saved_.emplace_back(key, old ? std::optional<std::string>(old) : std::nullopt);
    if (change.find('=') == std::string::npos)
      unsetenv(key.c_str());
    else
      setenv(key.c_str(), change.substr(key.size() + 1).c_str(), 1);
  }
}

ScopedEnvironment::~ScopedEnvironment() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      unsetenv(it->first.c_str());
  }
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/lumivarde-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool childReaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

bool childRunning(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool pathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace testing_support
