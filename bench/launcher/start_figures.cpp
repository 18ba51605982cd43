// The launcher's starts against bare programs doing the same job.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bench_process.h"
#include "descriptors.h"
#include "health_probe.h"
#include "run_process.h"

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

const std::string node = std::string(LUMIVARDE_BUNDLE) + "/Contents/Resources/runtime/x64/node";
const std::string server = std::string(LUMIVARDE_BUNDLE) + "/Contents/Resources/app/server.js";

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

int startDesk(int port) {
  testing_support::StartRequest desk;
  desk.args = {node, server};
  desk.environment = testing_support::environmentWith(
      {"LUMIVARDE_PORT=" + std::to_string(port), "LUMIVARDE_DESKTOP_INSTANCE=bench"});
  return testing_support::startProcess(desk);
}

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

bool listening(int port) {
  const lumivarde::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

void stopDesk(int pid) {
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
}

void version(int rounds) {
  std::vector<double> launcher, staticC, dynamicCxx, truth;
  for (int round = 0; round < rounds; ++round) {
    launcher.push_back(run({{}, {LUMIVARDE_LAUNCHER, "--version"}}).wallMs);
    staticC.push_back(run({{}, {BENCH_STATIC_VERSION}}).wallMs);
    dynamicCxx.push_back(run({{}, {BENCH_DYNAMIC_VERSION}}).wallMs);
    truth.push_back(run({{}, {"/bin/true"}}).wallMs);
  }
  std::printf("--version, start to exit, %d interleaved rounds:\n", rounds);
  printMeasure("vs static C program", "ms", launcher, "static C", staticC, "none set (the true floor)", 2);
  printMeasure("vs dynamic C++ program", "ms", launcher, "dynamic C++", dynamicCxx, "<= 1.3x (earlier target)", 2);
  printMeasure("vs /bin/true", "ms", launcher, "/bin/true", truth, "none (shown for scale)", 2);
}

void attach(int rounds) {
  const int desk = startDesk(4387);
  const auto waiting = Clock::now();
  while (!lumivarde::readHealth(url(4387)).healthy && msSince(waiting) < 20000) usleep(2000);
  testing_support::TempDir home;
  const auto env = testing_support::environmentWith({"HOME=" + home.path(), "TMPDIR=" + home.path()});
  std::vector<double> launcher, curl, bare, bareCurl;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const Outcome l = run({{}, {LUMIVARDE_LAUNCHER}, env});
    failures += l.exitCode != 0;
    launcher.push_back(l.wallMs);
    curl.push_back(run({{}, {"/usr/bin/curl", "-s", "-o", "/dev/null", url(4387) + "/api/health"}, env}).wallMs);
    const Outcome b = run({{}, {BENCH_BARE_GET, "4387", "/usr/bin/open"}, env});
    failures += b.exitCode != 0;
    bare.push_back(b.wallMs);
    bareCurl.push_back(run({{}, {BENCH_BARE_GET, "4387", "/usr/bin/open", "libcurl.so.4"}, env}).wallMs);
  }
  stopDesk(desk);
  std::printf("normal start that attaches (the opener is the sandbox's recorder), %d interleaved rounds:\n",
              rounds);
  if (failures) std::printf("  ! %d runs failed\n", failures);
  printMeasure("vs bare GET + opener", "ms", launcher, "bare GET+open", bare, "none set (the true floor)", 2);
  printMeasure("vs one curl GET", "ms", launcher, "curl GET", curl, "<= 1.5x (earlier target)", 2);
  const double load = spreadOf(bareCurl).median - spreadOf(bare).median;
  std::printf("  loading libcurl: %.2f ms (bare GET with and without it), %.0f%% of the launcher's %.2f ms\n", load,
              100 * load / spreadOf(launcher).median, spreadOf(launcher).median);
}

void verify(int rounds) {
  const int port = 47311;
  const double tick = 120;
  std::vector<double> launcher, floor, lag;
  int failures = 0;
  for (int round = 0; round < rounds; ++round) {
    const Outcome l = run({{}, {LUMIVARDE_LAUNCHER, "--verify", std::to_string(port)}});
    failures += l.exitCode != 0;
    launcher.push_back(l.wallMs);

    // The desk alone: its first answer, then its stop after SIGTERM. A bare
    // connect every millisecond finds the listener without taking CPU from
    // the desk's start; only then is the health asked.
    const auto start = Clock::now();
    const int desk = startDesk(port);
    while (!listening(port) && msSince(start) < 20000) usleep(1000);
    while (!lumivarde::readHealth(url(port)).healthy && msSince(start) < 20000) usleep(1000);
    const double answered = msSince(start);
    stopDesk(desk);
    floor.push_back(msSince(start));
    // The first poll comes one tick after the start; an answer between two
    // polls waits for the next one.
    lag.push_back(std::ceil(answered / tick) * tick - answered);
  }
  std::printf("--verify, start to exit, %d interleaved rounds:\n", rounds);
  if (failures) std::printf("  ! %d runs failed\n", failures);
  printMeasure("vs desk's answer + stop", "ms", launcher, "desk alone", floor,
               "within the poll's lag of the floor", 1);
  std::vector<double> extra;
  for (std::size_t i = 0; i < launcher.size(); ++i) extra.push_back(launcher[i] - floor[i]);
  std::printf("  launcher minus floor %s ms; expected lag of the 120 ms poll %s ms\n", show(spreadOf(extra)).c_str(),
              show(spreadOf(lag)).c_str());
}

}  // namespace

void printStartFigures() {
  version(100);
  attach(30);
  verify(8);
}

}  // namespace bench
