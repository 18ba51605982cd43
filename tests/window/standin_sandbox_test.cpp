// The recorder and the sandbox that the launcher's tests stand on: a fault
// here would let those tests pass on a launcher that never called anything.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.h"
#include "run_process.h"
#include "sandbox.h"

namespace {

using testing_support::RunRequest;
using testing_support::RunResult;
using testing_support::StandinBehaviour;
using testing_support::StandinCall;
using testing_support::TempDir;
namespace fs = std::filesystem;

TEST(RecorderTest, RecordsArgumentsBytesFolderAndEnvironment) {
  TempDir tmp;
  const std::string tool = tmp.file("bin/Google Chrome");
  testing_support::installStandin(tool);
  fs::create_directories(tmp.file("records"));
  fs::create_directories(tmp.file("work dir"));
  RunRequest request;
  request.args = {tool, "", "two words", "line\nbreak", "\xc3\xbc\xff", "--app=http://127.0.0.1:4387"};
  request.environment =
      testing_support::environmentWith({testing_support::recordDirEntry(tmp.file("records")), "ODD=a=b\tc"});
  request.workingDirectory = tmp.file("work dir");

  const RunResult result = testing_support::runProgram(request);

  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::vector<StandinCall> calls = testing_support::recordedCalls(tmp.file("records"), "Google Chrome");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, tool);
  EXPECT_EQ(calls[0].args, request.args);
  EXPECT_EQ(calls[0].cwd, tmp.file("work dir"));
  EXPECT_EQ(calls[0].environment, *request.environment);
  EXPECT_TRUE(calls[0].standardStreams[1].starts_with("pipe:")) << calls[0].standardStreams[1];
}

TEST(RecorderTest, ShowsDescriptorsItWasHandedAndItsStartPath) {
  TempDir tmp;
  testing_support::installStandin(tmp.file("bin/real"));
  fs::create_symlink(tmp.file("bin/real"), tmp.file("bin/link"));
  fs::create_directories(tmp.file("records"));
  RunRequest request;
  request.args = {"/bin/bash", "-c", "exec 7</dev/null 0</dev/null; exec \"$0\"", tmp.file("bin/link")};
  request.environment = testing_support::environmentWith({testing_support::recordDirEntry(tmp.file("records"))});

  const RunResult result = testing_support::runProgram(request);

  EXPECT_EQ(result.exitCode, 0) << result.err;
  const std::vector<StandinCall> calls = testing_support::recordedCalls(tmp.file("records"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "link");
  EXPECT_EQ(calls[0].standardStreams[0], "/dev/null");
  // Whatever else the test itself inherited shows too; 7 is the one bash added.
  const std::vector<std::string>& other = calls[0].otherDescriptors;
  EXPECT_NE(std::find(other.begin(), other.end(), "7 -> /dev/null"), other.end()) << ::testing::PrintToString(other);
}

TEST(RecorderTest, BehavesAsItsOwnKnobsAsk) {
  const struct {
    const char* title;
    const char* knobsFor;
    StandinBehaviour behaviour;
    int exitCode;
    int signal;
  } cases[] = {
      {"no knobs", "osascript", {}, 0, 0},
      {"exit status", "osascript", {.exitStatus = 7}, 7, 0},
      {"signal", "osascript", {.signal = SIGTERM}, -1, SIGTERM},
      {"delay, then exit status", "osascript", {.exitStatus = 2, .delay = std::chrono::milliseconds(300)}, 2, 0},
      {"another stand-in's knobs", "open", {.exitStatus = 7}, 0, 0},
  };
  TempDir tmp;
  testing_support::installStandin(tmp.file("osascript"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RunRequest request;
    request.args = {tmp.file("osascript")};
    request.environment = testing_support::environmentWith(testing_support::standinEnvironment(c.knobsFor, c.behaviour));
    const RunResult result = testing_support::runProgram(request);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_GE(result.elapsed, c.behaviour.delay);
  }
}

std::string mountTable() { return testing_support::readFile("/proc/self/mountinfo"); }

TEST(SandboxTest, PutsTheRecorderInUsrBinWithoutTouchingTheHost) {
  LUMIVARDE_REQUIRE_SANDBOX();
  TempDir tmp;
  fs::create_directories(tmp.file("records"));
  const bool hostHasOsascript = testing_support::pathExists("/usr/bin/osascript");
  const std::string mountsBefore = mountTable();
  testing_support::SandboxOptions options;
  options.recordDir = tmp.file("records");
  options.usrBinStandins = {"osascript"};
  options.usrBinHidden = {"open"};
  RunRequest osascript;
  osascript.args = {"/usr/bin/osascript", "-e", "script", "message"};
  RunRequest open;
  open.args = {"/usr/bin/open", "http://127.0.0.1:4387"};

  const testing_support::SandboxRun run = testing_support::runStepsInSandbox({osascript, open}, options);

  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_EQ(run.steps[0].exitCode, 0) << run.steps[0].err;
  EXPECT_EQ(run.steps[1].exitCode, 127);
  EXPECT_NE(run.steps[1].err.find("start /usr/bin/open"), std::string::npos) << run.steps[1].err;
  const std::vector<StandinCall> calls = testing_support::recordedCalls(tmp.file("records"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, osascript.args);
  EXPECT_EQ(mountTable(), mountsBefore);
  EXPECT_EQ(testing_support::pathExists("/usr/bin/osascript"), hostHasOsascript);
}

// A listener on a free port of the host's loopback.
struct HostListener {
  HostListener() : listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int fd = listener.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("listen on loopback");
    port = ntohs(address.sin_port);
  }
  lumivarde::UniqueFd listener;
  int port = 0;
};

// Connects to 127.0.0.1:`port` and prints what the server sends.
RunRequest connectTo(int port) {
  RunRequest request;
  request.args = {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && cat <&3"};
  request.timeLimit = std::chrono::seconds(10);
  return request;
}

TEST(SandboxTest, KeepsTheHostsLoopbackOutUnlessToldToShareIt) {
  LUMIVARDE_REQUIRE_SANDBOX();
  HostListener host;
  for (const bool privateNetwork : {true, false}) {
    SCOPED_TRACE(privateNetwork ? "private network" : "host network");
    testing_support::SandboxOptions options;
    options.privateNetwork = privateNetwork;
    RunRequest probe;
    probe.args = {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(host.port)};
    const RunResult result = testing_support::runInSandbox(probe, options);
    if (privateNetwork) {
      EXPECT_NE(result.exitCode, 0);
      EXPECT_NE(result.err.find("Connection refused"), std::string::npos) << result.err;
    } else {
      EXPECT_EQ(result.exitCode, 0) << result.err;
    }
  }
}

TEST(SandboxTest, RunsTheBackgroundServerBesideEveryStep) {
  LUMIVARDE_REQUIRE_SANDBOX();
  testing_support::SandboxOptions options;
  options.background = {std::string(LUMIVARDE_BUNDLE) + "/Contents/Resources/runtime/x64/node", "-e",
                         "require('net').createServer((s) => s.end('hello')).listen(4387, '127.0.0.1')"};
  options.backgroundReadyPort = 4387;

  const testing_support::SandboxRun run = testing_support::runStepsInSandbox({connectTo(4387), connectTo(4387)}, options);

  ASSERT_EQ(run.steps.size(), 2u);
  for (const RunResult& step : run.steps) {
    EXPECT_EQ(step.exitCode, 0) << step.err;
    EXPECT_EQ(step.out, "hello");
  }
  EXPECT_EQ(run.backgroundErr, "");
}

// Process ids on the host whose command line holds `marker`.
std::vector<pid_t> processesWith(const std::string& marker) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string command = testing_support::readFile(entry.path().string() + "/cmdline");
    if (command.find(marker) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

TEST(SandboxTest, EndsWhatTheStepsLeftRunningUnlessToldNotTo) {
  LUMIVARDE_REQUIRE_SANDBOX();
  for (const bool endLeftovers : {true, false}) {
    SCOPED_TRACE(endLeftovers ? "ended" : "left running");
    const std::string marker = "30." + std::to_string(getpid()) + (endLeftovers ? "1" : "2");
    testing_support::SandboxOptions options;
    options.endLeftovers = endLeftovers;
    RunRequest request;
    request.args = {"/bin/sh", "-c", "sleep " + marker + " </dev/null >/dev/null 2>&1 &"};

    const RunResult result = testing_support::runInSandbox(request, options);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::vector<pid_t> left = processesWith(marker);
    EXPECT_EQ(left.empty(), endLeftovers);
    for (pid_t pid : left) kill(pid, SIGKILL);
  }
}

}  // namespace
