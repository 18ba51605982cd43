// Start-up figures of the launcher, each measured against its floor in the
// same run:
//   --version        against a minimal program with the same libraries
//   attach           a normal start that finds the desk running, against one
//                    curl GET of the health URL
//   --verify         against the sample desk's own time to its first answer,
//                    and its stop after SIGTERM
// Runs where sandboxes can be made (root or user namespaces).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "health_probe.h"
#include "run_process.h"
#include "sandbox.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Starts `args` with standard output on the null device.
int startQuiet(const std::vector<std::string>& args,
               const std::optional<std::vector<std::string>>& environment = std::nullopt) {
  StartRequest start;
  start.args = args;
  start.environment = environment;
  return startProcess(start);
}

int waitFor(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// Median wall time in microseconds of running `args` to its end. The wait
// blocks rather than polls, so that it adds nothing to a run of a few ms.
double timeRuns(const std::vector<std::string>& args, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs + 3; ++i) {
    const auto start = Clock::now();
    waitFor(startQuiet(args));
    if (i >= 3) times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median(times);
}

double stepMedian(const SandboxRun& run, std::size_t from, std::size_t count) {
  std::vector<double> values;
  for (std::size_t i = from; i < from + count; ++i)
    values.push_back(static_cast<double>(run.steps[i].elapsed.count()) * 1000.0);
  return median(values);
}

}  // namespace

int main() {
  const std::string launcher = LUMIVARDE_LAUNCHER;
  const std::string bundle = LUMIVARDE_BUNDLE;
  const std::string node = bundle + "/Contents/Resources/runtime/x64/node";
  const std::string server = bundle + "/Contents/Resources/app/server.js";

  std::printf("--version (median of 300 runs)\n");
  const double version = timeRuns({launcher, "--version"}, 300);
  const double minimal = timeRuns({LUMIVARDE_MINIMAL, "x"}, 300);
  const double truth = timeRuns({"/bin/true"}, 300);
  std::printf("  launcher %.0f us, minimal program %.0f us, /bin/true %.0f us: %.2fx the minimal program (target <= 1.3x)\n",
              version, minimal, truth, version / minimal);

  if (const auto why = sandboxUnavailableReason()) {
    std::printf("attach and --verify: skipped, no sandbox here: %s\n", why->c_str());
    return 0;
  }
  TempDir home;
  const std::vector<std::string> env = environmentWith({"HOME=" + home.path(), "TMPDIR=" + home.path()});

  // The desk runs in the background; the steps alternate launcher and curl.
  const int runs = 40;
  SandboxOptions options;
  options.background = {"/usr/bin/env", "LUMIVARDE_PORT=4387", "LUMIVARDE_DESKTOP_INSTANCE=bench", node, server};
  options.backgroundReadyPort = 4387;
  std::vector<RunRequest> steps;
  for (int i = 0; i < runs; ++i) {
    RunRequest attach;
    attach.args = {launcher};
    attach.environment = env;
    steps.push_back(attach);
  }
  for (int i = 0; i < runs; ++i) {
    RunRequest curl;
    curl.args = {"/usr/bin/curl", "-s", "-o", "/dev/null", "http://127.0.0.1:4387/api/health"};
    curl.environment = env;
    steps.push_back(curl);
  }
  SandboxRun attachRun = runStepsInSandbox(steps, options);
  const double attach = stepMedian(attachRun, 0, runs);
  const double curl = stepMedian(attachRun, runs, runs);
  std::printf("attach (median of %d runs; the window step runs the recording opener)\n", runs);
  std::printf("  launcher %.1f ms, curl GET %.1f ms: %.2fx curl (target <= 1.5x)\n", attach / 1000,
              curl / 1000, attach / curl);

  const int port = 47311;
  const std::vector<std::string> deskEnv =
      environmentWith({"LUMIVARDE_PORT=" + std::to_string(port), "LUMIVARDE_DESKTOP_INSTANCE=bench"});
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  const int verifyRuns = 10;
  std::vector<double> ready, stop;
  for (int i = 0; i < verifyRuns; ++i) {
    const auto start = Clock::now();
    const int desk = startQuiet({node, server}, deskEnv);
    while (!lumivarde::readHealth(url).healthy) usleep(1000);
    ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    const auto term = Clock::now();
    kill(desk, SIGTERM);
    waitFor(desk);
    stop.push_back(std::chrono::duration<double, std::milli>(Clock::now() - term).count());
  }

  // --verify, watched from outside: when its desk first answers, when it
  // stops answering (confirmed and sent SIGTERM), and when --verify ends.
  std::vector<double> upAt, confirmLag, total;
  for (int i = 0; i < verifyRuns; ++i) {
    const auto start = Clock::now();
    const int pid = startQuiet({launcher, "--verify", std::to_string(port)}, env);
    while (!lumivarde::readHealth(url).healthy) usleep(1000);
    const auto up = Clock::now();
    while (lumivarde::readHealth(url).healthy) usleep(1000);
    const auto down = Clock::now();
    const int status = waitFor(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::printf("  verify run %d failed\n", i);
    upAt.push_back(std::chrono::duration<double, std::milli>(up - start).count());
    confirmLag.push_back(std::chrono::duration<double, std::milli>(down - up).count());
    total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::printf("--verify with the sample desk (median of %d runs)\n", verifyRuns);
  std::printf("  desk alone: first answer after %.1f ms, exit %.1f ms after SIGTERM (target < 100 ms)\n",
              median(ready), median(stop));
  std::printf("  --verify: desk up after %.1f ms (%.2fx the desk alone), stopped answering %.1f ms later"
              " (target: within one 120 ms tick), --verify done after %.1f ms\n",
              median(upAt), median(upAt) / median(ready), median(confirmLag), median(total));
  return 0;
}
