#include "ndi_run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ndi_test {
namespace {

using testing_support::RunResult;
using Clock = std::chrono::steady_clock;

std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (const std::string& s : strings) result.push_back(const_cast<char*>(s.c_str()));
  result.push_back(nullptr);
  return result;
}

void makePipe(int fds[2]) {
  if (pipe(fds) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
}

// Starts `args` with the given descriptors as its standard streams (-1: the
// null device), SIGPIPE at its default.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& environment,
            int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int streams[3] = {in, out, err};
  for (int target = 0; target < 3; ++target) {
    if (streams[target] >= 0)
      posix_spawn_file_actions_adddup2(&actions, streams[target], target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(environment);
  pid_t pid = -1;
  const int failed =
      posix_spawn(&pid, args[0].c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed) throw std::runtime_error("start " + args[0] + ": " + std::strerror(failed));
  return pid;
}

// Waits for `pid` until `deadline`, then kills it. The status, or -1 after a kill.
int reap(pid_t pid, Clock::time_point deadline, bool& timedOut) {
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<Call> parseLog(const std::string& text) {
  std::vector<Call> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    Call call;
    call.line = line;
    std::istringstream words(line);
    words >> call.name;
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) call.fields[word.substr(0, eq)] = word.substr(eq + 1);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace

std::int64_t Call::number(const std::string& key) const {
  const auto it = fields.find(key);
  std::int64_t value = -1;
  std::size_t used = 0;
  if (it != fields.end()) {
    try {
      value = std::stoll(it->second, &used);
    } catch (const std::logic_error&) {
    }
  }
  if (it == fields.end() || used == 0 || used != it->second.size())
    ADD_FAILURE() << "no number " << key << " in: " << line;
  return value;
}

std::vector<Call> SenderRun::sends() const {
  std::vector<Call> result;
  for (const Call& call : calls)
    if (call.name == "send") result.push_back(call);
  return result;
}

std::vector<std::string> SenderRun::sequence() const {
  std::vector<std::string> names;
  for (const Call& call : calls) {
    std::string name = call.name == "send" ? "send*" : call.name;
    if (call.name == "unload") name += " via=" + call.fields.at("via");
    if (name == "send*" && !names.empty() && names.back() == "send*") continue;
    names.push_back(name);
  }
  return names;
}

const Call* SenderRun::find(const std::string& name) const {
  for (const Call& call : calls)
    if (call.name == name) return &call;
  return nullptr;
}

SenderRun runSender(const SenderSetup& setup) {
  testing_support::TempDir scratch;
  const std::string log = scratch.file("calls.log");
  std::vector<std::string> overrides = {"NDI_STANDIN_INIT", "NDI_STANDIN_CREATE",
                                        "NDI_STANDIN_SLOW_SEND", "NDI_STANDIN_LOG=" + log};
  overrides.insert(overrides.end(), setup.environment.begin(), setup.environment.end());
  const std::vector<std::string> environment = testing_support::environmentWith(overrides);

  const auto start = Clock::now();
  const auto deadline = start + setup.timeLimit;
  int input = -1;
  int feed = -1;  // the generator's end of the input pipe, until it starts
  pid_t generator = -1;
  const auto startGenerator = [&] {
    std::vector<std::string> args = {FRAME_GENERATOR};
    args.insert(args.end(), setup.generator.begin(), setup.generator.end());
    generator = spawn(args, environment, -1, feed, STDERR_FILENO);
    close(feed);
    feed = -1;
  };
  if (!setup.generator.empty()) {
    int fds[2];
    makePipe(fds);
    input = fds[0];
    feed = fds[1];
    if (setup.generatorFirst) {
      startGenerator();
      pollfd waiting = {input, POLLIN, 0};
      poll(&waiting, 1, static_cast<int>(setup.timeLimit.count()));
    }
  } else if (!setup.inputPath.empty()) {
    input = open(setup.inputPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0) throw std::runtime_error("open " + setup.inputPath);
  }

  int out[2], err[2];
  makePipe(out);
  makePipe(err);
  SenderRun run;
  const pid_t launcher = spawn({LUMIVARDE_LAUNCHER, "--ndi", setup.library, setup.sourceName},
                               environment, input, out[1], err[1]);
  if (input >= 0) close(input);
  close(out[1]);
  close(err[1]);

  int outFd = out[0], errFd = err[0];
  while (outFd >= 0 || errFd >= 0) {
    // The generator starts at READY, or when it is clear that none will come.
    if (feed >= 0 && (run.process.out.find('\n') != std::string::npos || outFd < 0))
      startGenerator();
    pollfd fds[2];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) < 0 && errno != EINTR)
      break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      char buffer[4096];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == outFd ? run.process.out : run.process.err;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  if (feed >= 0) close(feed);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);

  const int status = reap(launcher, deadline, run.process.timedOut);
  if (generator > 0) {
    bool generatorLate = false;
    reap(generator, Clock::now() + std::chrono::seconds(10), generatorLate);
  }
  run.process.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (WIFEXITED(status)) run.process.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.process.signal = WTERMSIG(status);
  run.calls = parseLog(testing_support::readFile(log));
  return run;
}

std::string loaderOpenError(const std::string& path) {
  if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    dlclose(handle);
    return "(opened)";
  }
  const char* text = dlerror();
  return text ? text : "";
}

std::string loaderSymbolError(const std::string& path, const std::string& symbol) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return "(not opened)";
  dlerror();
  std::string text = dlsym(handle, symbol.c_str()) ? "(found)" : dlerror();
  dlclose(handle);
  return text;
}

void expectCleanRun(const SenderRun& run) {
  EXPECT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
  EXPECT_EQ(run.process.out, "READY\n");
  // Only the stand-in's own summary; the launcher says nothing on success.
  EXPECT_EQ(run.process.err.rfind("ndi stand-in: ", 0), 0u) << run.process.err;
  EXPECT_EQ(std::count(run.process.err.begin(), run.process.err.end(), '\n'), 1) << run.process.err;

  const std::vector<std::string> sequence = run.sequence();
  std::vector<std::string> expected = {"load",         "initialize", "create",          "send*",
                                       "send_destroy", "destroy",    "unload via=close"};
  if (std::find(sequence.begin(), sequence.end(), "send*") == sequence.end())
    expected.erase(expected.begin() + 3);
  EXPECT_EQ(sequence, expected);
  for (const Call& call : run.calls) {
    EXPECT_NE(call.name, "bad") << call.line;
    if (call.name != "send") continue;
    EXPECT_EQ(call.fields.at("fields"), "ok") << call.line;
    EXPECT_EQ(call.fields.at("torn"), "0") << call.line;
    EXPECT_EQ(call.fields.at("changed"), "0") << call.line;
  }
}

std::vector<std::uint64_t> sentFrames(const SenderRun& run) {
  std::vector<std::uint64_t> frames;
  for (const Call& call : run.sends())
    frames.push_back(static_cast<std::uint64_t>(call.number("frame")));
  return frames;
}

}  // namespace ndi_test
