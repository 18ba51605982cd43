#include "bench_process.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "run_process.h"

namespace bench {
namespace {

double nowNs() {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

Started start(const Pipeline& pipeline) {
  Started started;
  started.startNs = nowNs();
  lumivarde::UniqueFd input;
  if (!pipeline.feeder.empty()) {
    testing_support::Pipe feed = testing_support::makePipe();
    testing_support::StartRequest feeder;
    feeder.args = pipeline.feeder;
    feeder.environment = pipeline.environment;
    feeder.out = feed.write.get();
    started.feederPid = testing_support::startProcess(feeder);
    input = std::move(feed.read);
  }
  testing_support::Pipe out;
  if (pipeline.keepOutput) out = testing_support::makePipe();
  testing_support::StartRequest reader;
  reader.args = pipeline.reader;
  reader.environment = pipeline.environment;
  reader.in = input.get();
  reader.out = out.write.get();
  started.readerPid = testing_support::startProcess(reader);
  started.out = std::move(out.read);
  return started;
}

Outcome finish(Started& started) {
  Outcome outcome;
  char buffer[4096];
  while (started.out.valid()) {
    const ssize_t n = read(started.out.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    outcome.out.append(buffer, static_cast<std::size_t>(n));
    if (outcome.readyMs < 0 && outcome.out.find('\n') != std::string::npos)
      outcome.readyMs = (nowNs() - started.startNs) / 1e6;
  }
  started.out.reset();
  int status = 0;
  rusage usage{};
  while (wait4(started.readerPid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  outcome.wallMs = (nowNs() - started.startNs) / 1e6;
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  outcome.minorFaults = usage.ru_minflt;
  outcome.peakRssKb = usage.ru_maxrss;
  if (started.feederPid > 0) {
    while (waitpid(started.feederPid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return outcome;
}

Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

std::string show(const Spread& s, int decimals) {
  char text[96];
  std::snprintf(text, sizeof text, "%.*f (%.*f-%.*f)", decimals, s.median, decimals, s.min, decimals, s.max);
  return text;
}

void printMeasure(const std::string& name, const std::string& unit, const std::vector<double>& launcher,
                  const std::string& floorName, const std::vector<double>& floor, const std::string& target,
                  int decimals) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < launcher.size() && i < floor.size(); ++i)
    ratios.push_back(floor[i] != 0 ? launcher[i] / floor[i] : NAN);
  const Spread r = spreadOf(ratios);
  std::printf("  %-28s launcher %s %s | %s %s | ratio %.2f/%.2f/%.2f | target %s\n", name.c_str(),
              show(spreadOf(launcher), decimals).c_str(), unit.c_str(), floorName.c_str(),
              show(spreadOf(floor), decimals).c_str(), r.min, r.median, r.max, target.c_str());
  std::fflush(stdout);
}

double field(const std::string& line, const std::string& key) {
  const std::string needle = key + "=";
  std::size_t at = 0;
  while ((at = line.find(needle, at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ') return std::strtod(line.c_str() + at + needle.size(), nullptr);
    at += needle.size();
  }
  return NAN;
}

}  // namespace bench
