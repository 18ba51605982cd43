#pragma once

// Running the launcher and its floors for the benchmark: one program, or a
// feeder piped into a reader, timed from the start to the reader's end, with
// the reader's CPU time, page faults and peak memory; and figures over rounds.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "descriptors.h"

namespace bench {

struct Outcome {
  double wallMs = 0;
  double readyMs = -1;  // when the first line of output arrived; -1: none
  double cpuMs = 0;     // user and system time of the reader
  long minorFaults = 0;
  long peakRssKb = 0;
  int exitCode = -1;  // -1: ended by a signal
  std::string out;
};

struct Pipeline {
  Pipeline(std::vector<std::string> feeder, std::vector<std::string> reader,
           std::optional<std::vector<std::string>> environment = std::nullopt)
      : feeder(std::move(feeder)), reader(std::move(reader)), environment(std::move(environment)) {}
  std::vector<std::string> feeder;  // empty: standard input is the null device
  std::vector<std::string> reader;
  std::optional<std::vector<std::string>> environment;  // of both; none: ours
  // false: the reader writes to the null device (a reader that copies its
  // input out, such as cat).
  bool keepOutput = true;
};

// A pipeline under way.
struct Started {
  int feederPid = -1;
  int readerPid = -1;
  lumivarde::UniqueFd out;  // none when not kept
  double startNs = 0;
};

Started start(const Pipeline& pipeline);
Outcome finish(Started& started);
inline Outcome run(const Pipeline& pipeline) {
  Started started = start(pipeline);
  return finish(started);
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread spreadOf(std::vector<double> values);

// "12.3 (11.9-14.0)": the median, then the least and the most.
std::string show(const Spread& s, int decimals = 1);

// One measure: launcher and floor per round, and the ratio of each round's
// pair as min/median/max, then the target.
void printMeasure(const std::string& name, const std::string& unit, const std::vector<double>& launcher,
                  const std::string& floorName, const std::vector<double>& floor, const std::string& target,
                  int decimals = 1);

// A field "key=value" of a line of words, as a number; NaN when missing.
double field(const std::string& line, const std::string& key);

}  // namespace bench
