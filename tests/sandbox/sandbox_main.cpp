// lumivarde-sandbox <instructions> <results-folder>
//
// Runs commands in private namespaces: a mount namespace in which the
// recorder sits at /usr/bin/<name> (an overlay on /usr/bin whose upper layer
// is a tmpfs that lives only as long as the namespace), optionally a network
// namespace of its own with loopback up, and, when leftovers are to be
// ended, a process namespace whose end takes every process in it along.
// The instructions and the results are record_format fields; sandbox.h
// writes and reads them.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "descriptors.h"
#include "record_format.h"
#include "run_process.h"

extern char** environ;

namespace {

using testing_support::RunRequest;
using testing_support::RunResult;

struct Instructions {
  bool privateNetwork = false;
  bool endLeftovers = true;
  std::string recorder;
  std::string scratch;
  std::vector<std::string> standins;
  std::vector<std::pair<std::string, std::string>> files;  // name in /usr/bin, copied from
  std::vector<std::string> hidden;
  std::vector<std::string> background;
  int readyPort = 0;
  std::chrono::milliseconds grace{0};
  std::vector<RunRequest> steps;
};

// A setup failure: the message goes to standard error and the sandbox ends
// with status 125, which no step's result can be confused with.
[[noreturn]] void fail(const std::string& what, int err = 0) {
  std::fprintf(stderr, "lumivarde-sandbox: %s%s%s\n", what.c_str(), err ? ": " : "", err ? std::strerror(err) : "");
  std::fflush(stderr);
  _exit(125);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("read " + path, errno);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void spill(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) fail("write " + path, errno);
}

Instructions parse(const std::string& text) {
  auto fields = record_format::pairs(text);
  if (!fields) fail("malformed instructions");
  Instructions in;
  for (auto& [key, value] : *fields) {
    RunRequest* step = in.steps.empty() ? nullptr : &in.steps.back();
    if (key == "network") in.privateNetwork = value == "1";
    else if (key == "end-leftovers") in.endLeftovers = value == "1";
    else if (key == "recorder") in.recorder = value;
    else if (key == "scratch") in.scratch = value;
    else if (key == "standin") in.standins.push_back(value);
    else if (key == "file" && value.find('=') != std::string::npos)
      in.files.emplace_back(value.substr(0, value.find('=')), value.substr(value.find('=') + 1));
    else if (key == "hide") in.hidden.push_back(value);
    else if (key == "background") in.background.push_back(value);
    else if (key == "ready-port") in.readyPort = std::stoi(value);
    else if (key == "grace-ms") in.grace = std::chrono::milliseconds(std::stoll(value));
    else if (key == "step") in.steps.emplace_back();
    else if (step && key == "arg") step->args.push_back(value);
    else if (step && key == "env") {
      if (!step->environment) step->environment.emplace();
      step->environment->push_back(value);
    } else if (step && key == "cwd") step->workingDirectory = value;
    else if (step && key == "input") step->input = value;
    else if (step && key == "limit-ms") step->timeLimit = std::chrono::milliseconds(std::stoll(value));
    else fail("unknown instruction " + key);
  }
  return in;
}

void writeProcFile(const std::string& path, const std::string& content) {
  const lumivarde::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) fail("open " + path, errno);
  if (write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size()))
    fail("write " + path, errno);
}

void bringLoopbackUp() {
  const lumivarde::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) fail("socket", errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0) fail("read the flags of lo", errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (ioctl(sock.get(), SIOCSIFFLAGS, &request) != 0) fail("bring lo up", errno);
}

void copyFile(const std::string& from, const std::string& to) {
  spill(to, slurp(from));
  if (chmod(to.c_str(), 0755) != 0) fail("chmod " + to, errno);
}

void installStandins(const Instructions& in) {
  if (in.standins.empty() && in.files.empty() && in.hidden.empty()) return;
  if (in.scratch.find_first_of(",:\\") != std::string::npos) fail("scratch folder name unusable for overlay: " + in.scratch);
  if (mount("lumivarde-sandbox", in.scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
    fail("mount tmpfs on " + in.scratch, errno);
  const std::string upper = in.scratch + "/upper", work = in.scratch + "/work";
  if (mkdir(upper.c_str(), 0755) != 0 || mkdir(work.c_str(), 0755) != 0) fail("mkdir in " + in.scratch, errno);
  for (const std::string& name : in.standins) copyFile(in.recorder, upper + "/" + name);
  for (const auto& [name, from] : in.files) copyFile(from, upper + "/" + name);
  // A 0/0 character device in the upper layer is overlayfs's whiteout: the
  // name is gone from /usr/bin even when the host has it.
  for (const std::string& name : in.hidden)
    if (mknod((upper + "/" + name).c_str(), S_IFCHR | 0000, makedev(0, 0)) != 0) fail("whiteout " + name, errno);
  const std::string options = "lowerdir=/usr/bin,upperdir=" + upper + ",workdir=" + work;
  if (mount("overlay", "/usr/bin", "overlay", 0, options.c_str()) != 0) fail("mount an overlay on /usr/bin", errno);
}

// Whether something listens on 127.0.0.1 (or any address) at `port`, told
// without connecting, so that the listener sees no stray connection.
bool listening(int port) {
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0) return true;
    }
  }
  return false;
}

pid_t startBackground(const Instructions& in, const std::string& results) {
  lumivarde::SpawnRecords records;
  if (lumivarde::Status made = records.init(); !made.ok()) fail(made.error().message);
  posix_spawn_file_actions_t& actions = records.actions();
  posix_spawnattr_t& attributes = records.attributes();
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (results + "/background-out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (results + "/background-err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const std::string& a : in.background) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  if (err) fail("start " + in.background[0], err);
  if (in.readyPort > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!listening(in.readyPort)) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid)
        fail("the background command ended before it listened on port " + std::to_string(in.readyPort) + ": " +
             slurp(results + "/background-err"));
      if (std::chrono::steady_clock::now() > deadline)
        fail("nothing listened on port " + std::to_string(in.readyPort) + " within 20 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return pid;
}

std::string encode(const RunResult& result) {
  std::string out;
  record_format::put(out, "exit", std::to_string(result.exitCode));
  record_format::put(out, "signal", std::to_string(result.signal));
  record_format::put(out, "timed-out", result.timedOut ? "1" : "0");
  record_format::put(out, "elapsed-ms", std::to_string(result.elapsed.count()));
  record_format::put(out, "out", result.out);
  record_format::put(out, "err", result.err);
  return out;
}

// Runs inside every namespace; the first process of the process namespace
// when leftovers are to be ended.
int runSteps(const Instructions& in, const std::string& results) {
  if (in.endLeftovers) {
    // A /proc of this process namespace, so that pids and /proc/net agree.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) fail("mount /proc", errno);
  }
  pid_t background = -1;
  if (!in.background.empty()) background = startBackground(in, results);
  for (std::size_t i = 0; i < in.steps.size(); ++i) {
    RunResult result;
    try {
      result = testing_support::runProgram(in.steps[i]);
    } catch (const std::exception& e) {
      // A step that cannot start is a result, as a shell would report it.
      result.exitCode = 127;
      result.err = std::string(e.what()) + "\n";
    }
    spill(results + "/step-" + std::to_string(i), encode(result));
  }
  if (background > 0) {
    kill(-background, SIGKILL);
    waitpid(background, nullptr, 0);
  }
  if (in.endLeftovers) {
    // Orphans of the namespace are this process's children: let them end
    // on their own for a while first.
    const auto deadline = std::chrono::steady_clock::now() + in.grace;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t ended = waitpid(-1, nullptr, WNOHANG);
      if (ended < 0 && errno == ECHILD) break;
      if (ended <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // As the namespace's first process, this reaches every other one in it.
    kill(-1, SIGKILL);
    while (wait(nullptr) > 0 || errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lumivarde-sandbox <instructions> <results-folder>\n");
    return 2;
  }
  const Instructions in = parse(slurp(argv[1]));
  const std::string results = argv[2];

  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  int flags = CLONE_NEWNS;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (in.privateNetwork) flags |= CLONE_NEWNET;
  if (in.endLeftovers) flags |= CLONE_NEWPID;
  if (unshare(flags) != 0) fail("unshare", errno);
  if (uid != 0) {
    writeProcFile("/proc/self/setgroups", "deny");
    writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  }
  // Nothing mounted from here on may reach the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private", errno);
  if (in.privateNetwork) bringLoopbackUp();
  installStandins(in);

  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) fail("fork", errno);
  if (child == 0) _exit(runSteps(in, results));
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) fail("wait", errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  std::fprintf(stderr, "lumivarde-sandbox: ended by signal %d\n", WTERMSIG(status));
  return 125;
}
