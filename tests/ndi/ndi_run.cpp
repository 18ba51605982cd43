#include "ndi_run.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>


namespace ndi_test {
namespace {

using lumivarde::UniqueFd;
using testing_support::makePipe;
using testing_support::RunResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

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

// Waits until the stand-in's log at `path` holds `wanted` sends or the end
// of the pump (its destroy), or `deadline` passes; returns the sends seen.
std::size_t waitForSends(const std::string& path, std::size_t wanted, Clock::time_point deadline) {
  for (;;) {
    std::size_t sends = 0;
    bool ended = false;
    for (const Call& call : parseLog(testing_support::readFile(path))) {
      sends += call.name == "send";
      ended = ended || call.name == "destroy";
    }
    if (sends >= wanted || ended || Clock::now() >= deadline) return sends;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string fillNonBlocking(int fd) {
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    throw std::runtime_error(std::string("output non-blocking: ") + std::strerror(errno));
  std::string written;
  // Whole pages first, then single bytes into whatever room is left.
  for (const std::size_t size : {std::size_t{4096}, std::size_t{1}}) {
    const std::string piece(size, '.');
    for (;;) {
      const ssize_t n = write(fd, piece.data(), piece.size());
      if (n > 0) {
        written.append(piece, 0, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else if (!(n < 0 && errno == EINTR)) {
        throw std::runtime_error(std::string("fill output: ") + std::strerror(errno));
      }
    }
  }
  return written;
}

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
  std::vector<std::string> overrides = {"NDI_STANDIN_INIT", "NDI_STANDIN_CREATE", "NDI_STANDIN_SLOW_SEND",
                                        "NDI_STANDIN_OWN_FILE", "NDI_STANDIN_LOG=" + log};
  overrides.insert(overrides.end(), setup.environment.begin(), setup.environment.end());
  const std::vector<std::string> environment = testing_support::environmentWith(overrides);

  const auto start = Clock::now();
  const auto deadline = start + setup.timeLimit;
  UniqueFd input;
  UniqueFd feed;  // the generator's end of the input pipe, until it starts
  pid_t generator = -1;
  const auto startGenerator = [&] {
    std::vector<std::string> args = {FRAME_GENERATOR};
    args.insert(args.end(), setup.generator.begin(), setup.generator.end());
    testing_support::StartRequest generatorStart;
    generatorStart.args = args;
    generatorStart.environment = environment;
    generatorStart.out = feed.get();
    generatorStart.err = STDERR_FILENO;
    generator = testing_support::startProcess(generatorStart);
    feed.reset();
  };
  if (!setup.generator.empty()) {
    testing_support::Pipe pipe = makePipe();
    input = std::move(pipe.read);
    feed = std::move(pipe.write);
    if (setup.nonBlockingInput) fcntl(input.get(), F_SETFL, fcntl(input.get(), F_GETFL) | O_NONBLOCK);
    if (setup.generatorFirst) {
      startGenerator();
      pollfd waiting = {input.get(), POLLIN, 0};
      poll(&waiting, 1, static_cast<int>(setup.timeLimit.count()));
    }
  } else if (!setup.inputPath.empty()) {
    input = UniqueFd(open(setup.inputPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) throw std::runtime_error("open " + setup.inputPath);
  }

  testing_support::Pipe out = makePipe();
  testing_support::Pipe err = makePipe();
  SenderRun run;
  if (setup.fullOutputUntilSends > 0) run.outputBefore = fillNonBlocking(out.write.get());
  testing_support::StartRequest launcherStart;
  launcherStart.args = setup.wrapper;
  for (const std::string& arg : {std::string(LUMIVARDE_LAUNCHER), std::string("--ndi"), setup.library, setup.sourceName})
    launcherStart.args.push_back(arg);
  launcherStart.environment = environment;
  launcherStart.in = input.get();
  launcherStart.out = out.write.get();
  launcherStart.err = err.write.get();
  const int launcher = testing_support::startProcess(launcherStart);
  input.reset();
  out.write.reset();
  err.write.reset();
  if (setup.fullOutputUntilSends > 0)
    run.sendsBeforeOutputRead =
        waitForSends(log, setup.fullOutputUntilSends, std::min(deadline, Clock::now() + 20s));

  // The generator starts at READY, or when it is clear that none will come.
  testing_support::exchangeStreams(
      UniqueFd(), "", std::move(out.read), std::move(err.read), run.process, deadline,
      [&](const RunResult& soFar, bool outClosed) {
        if (feed.valid() && (soFar.out.find('\n') != std::string::npos || outClosed)) startGenerator();
      });
  feed.reset();

  testing_support::reapProcess(launcher, deadline, testing_support::KillScope::process, run.process);
  if (generator > 0) {
    RunResult ignored;
    testing_support::reapProcess(generator, Clock::now() + std::chrono::seconds(10), testing_support::KillScope::process, ignored);
  }
  run.process.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  run.calls = parseLog(testing_support::readFile(log));
  return run;
}

// The loader is asked directly, not through the launcher's library owner, so
// that the owner is not its own oracle for the text it passes on.
using LoadedLibrary = std::unique_ptr<void, int (*)(void*)>;

std::string loaderOpenError(const std::string& path) {
  const LoadedLibrary library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), dlclose);
  if (library) return "(opened)";
  const char* text = dlerror();
  return text ? text : "";
}

std::string loaderSymbolError(const std::string& path, const std::string& symbol) {
  const LoadedLibrary library(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), dlclose);
  if (!library) return "(not opened)";
  dlerror();
  if (dlsym(library.get(), symbol.c_str())) return "(found)";
  const char* text = dlerror();
  return text ? text : "";
}

void expectCleanRun(const SenderRun& run) {
  const std::string& out = run.process.out;
  const std::size_t before = run.outputBefore.size();
  EXPECT_TRUE(out.compare(0, before, run.outputBefore) == 0) << "what filled the output came out changed";
  EXPECT_EQ(out.substr(std::min(before, out.size())), "READY\n");
  expectCleanRunWithoutOutput(run);
}

void expectCleanRunWithoutOutput(const SenderRun& run) {
  EXPECT_FALSE(run.process.timedOut);
  EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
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
