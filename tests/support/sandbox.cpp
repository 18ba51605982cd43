#include "sandbox.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "../sandbox/record_format.h"
#include "test_platform.h"

namespace testing_support {
namespace {

std::string sandboxProgram() { return std::string(LUMIVARDE_TEST_BIN_DIR) + "/sandbox/lumivarde-sandbox"; }

std::string keyOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> withEntries(std::vector<std::string> base, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    std::erase_if(base, [&](const std::string& e) { return keyOf(e) == keyOf(entry); });
    base.push_back(entry);
  }
  return base;
}

std::optional<StandinCall> parseCall(const std::string& data) {
  auto fields = record_format::pairs(data);
  if (!fields) return std::nullopt;
  StandinCall call;
  for (auto& [key, value] : *fields) {
    if (key == "program") call.program = value;
    else if (key == "arg") call.args.push_back(value);
    else if (key == "cwd") call.cwd = value;
    else if (key == "env") call.environment.push_back(value);
    else if (key == "fd0") call.standardStreams[0] = value;
    else if (key == "fd1") call.standardStreams[1] = value;
    else if (key == "fd2") call.standardStreams[2] = value;
    else if (key == "open-fd") call.otherDescriptors.push_back(value);
    else if (key == "blocked") call.blocked.push_back(std::stoi(value));
    else if (key == "pid") call.pid = std::stol(value);
    else if (key == "started-ns")
      call.started = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(value))));
  }
  call.name = call.program.substr(call.program.rfind('/') + 1);
  return call;
}

RunResult decodeResult(const std::string& data) {
  auto fields = record_format::pairs(data);
  if (!fields) throw std::runtime_error("sandbox: malformed step result");
  RunResult result;
  for (auto& [key, value] : *fields) {
    if (key == "exit") result.exitCode = std::stoi(value);
    else if (key == "signal") result.signal = std::stoi(value);
    else if (key == "timed-out") result.timedOut = value == "1";
    else if (key == "elapsed-ms") result.elapsed = std::chrono::milliseconds(std::stoll(value));
    else if (key == "out") result.out = value;
    else if (key == "err") result.err = value;
  }
  return result;
}

}  // namespace

std::string standinProgram() { return std::string(LUMIVARDE_TEST_BIN_DIR) + "/sandbox/lumivarde-standin"; }

void installStandin(const std::string& path, int mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(standinProgram(), path, std::filesystem::copy_options::overwrite_existing);
  chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string recordDirEntry(const std::string& dir) { return std::string(record_format::recordDirVariable) + "=" + dir; }

std::vector<std::string> standinEnvironment(const std::string& name, const StandinBehaviour& behaviour) {
  const std::string prefix = record_format::knobPrefix(name);
  return {prefix + "EXIT=" + std::to_string(behaviour.exitStatus),
          prefix + "SIGNAL=" + std::to_string(behaviour.signal),
          prefix + "DELAY_MS=" + std::to_string(behaviour.delay.count())};
}

std::vector<StandinCall> recordedCalls(const std::string& dir, const std::string& name) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string file = entry.path().filename().string();
    if (!file.starts_with(".")) files.push_back(file);
  }
  // Named by start time, so that name order is call order.
  std::sort(files.begin(), files.end());
  std::vector<StandinCall> calls;
  for (const std::string& file : files) {
    std::optional<StandinCall> call = parseCall(readFile(dir + "/" + file));
    if (!call) {
      ADD_FAILURE() << "unreadable stand-in record " << dir << "/" << file;
      continue;
    }
    if (name.empty() || call->name == name) calls.push_back(std::move(*call));
  }
  return calls;
}

std::vector<StandinCall> waitForCalls(const std::string& dir, const std::string& name, std::size_t count,
                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<StandinCall> calls = recordedCalls(dir, name);
    if (calls.size() >= count || std::chrono::steady_clock::now() > deadline) return calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

SandboxRun runStepsInSandbox(const std::vector<RunRequest>& steps, const SandboxOptions& options) {
  std::vector<std::string> added;
  if (!options.recordDir.empty()) added.push_back(recordDirEntry(options.recordDir));
  for (const auto& [name, behaviour] : options.standins)
    for (std::string& entry : standinEnvironment(name, behaviour)) added.push_back(std::move(entry));

  std::string instructions;
  record_format::put(instructions, "network", options.privateNetwork ? "1" : "0");
  record_format::put(instructions, "end-leftovers", options.endLeftovers ? "1" : "0");
  record_format::put(instructions, "recorder", standinProgram());
  TempDir work;
  const std::string scratch = work.file("scratch"), results = work.file("results");
  std::filesystem::create_directory(scratch);
  std::filesystem::create_directory(results);
  record_format::put(instructions, "scratch", scratch);
  for (const std::string& name : options.usrBinStandins) record_format::put(instructions, "standin", name);
  for (const auto& [name, from] : options.usrBinFiles) record_format::put(instructions, "file", name + "=" + from);
  for (const std::string& name : options.usrBinHidden) record_format::put(instructions, "hide", name);
  for (const std::string& arg : options.background) record_format::put(instructions, "background", arg);
  record_format::put(instructions, "ready-port", std::to_string(options.backgroundReadyPort));
  record_format::put(instructions, "grace-ms", std::to_string(options.leftoverGrace.count()));
  std::chrono::milliseconds total = std::chrono::milliseconds(60000) + options.leftoverGrace;
  for (const RunRequest& step : steps) {
    record_format::put(instructions, "step", "");
    for (const std::string& arg : step.args) record_format::put(instructions, "arg", arg);
    for (const std::string& entry : withEntries(step.environment ? *step.environment : environmentWith({}), added))
      record_format::put(instructions, "env", entry);
    record_format::put(instructions, "cwd", step.workingDirectory);
    record_format::put(instructions, "input", step.input);
    record_format::put(instructions, "limit-ms", std::to_string(step.timeLimit.count()));
    total += step.timeLimit;
  }
  writeFile(work.file("instructions"), instructions);

  RunRequest sandbox;
  sandbox.args = {sandboxProgram(), work.file("instructions"), results};
  sandbox.timeLimit = total;
  const RunResult outer = runProgram(sandbox);
  if (outer.exitCode != 0)
    throw std::runtime_error("sandbox failed (exit " + std::to_string(outer.exitCode) + ", signal " +
                             std::to_string(outer.signal) + (outer.timedOut ? ", timed out" : "") +
                             "): " + outer.err);
  SandboxRun run;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string file = results + "/step-" + std::to_string(i);
    if (!pathExists(file)) throw std::runtime_error("sandbox: no result of step " + std::to_string(i));
    run.steps.push_back(decodeResult(readFile(file)));
  }
  run.backgroundOut = readFile(results + "/background-out");
  run.backgroundErr = readFile(results + "/background-err");
  return run;
}

RunResult runInSandbox(const RunRequest& request, const SandboxOptions& options) {
  return runStepsInSandbox({request}, options).steps.at(0);
}

std::optional<std::string> sandboxUnavailableReason() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    if (auto impossible = sandboxesImpossibleReason()) return impossible;
    try {
      SandboxOptions options;
      options.usrBinStandins = {"osascript"};
      RunRequest probe;
      probe.args = {"/usr/bin/osascript"};
      // Generous: a slow machine must not skip every sandboxed test.
      probe.timeLimit = std::chrono::seconds(30);
      const RunResult result = runInSandbox(probe, options);
      if (result.exitCode != 0)
        return "the stand-in did not run at /usr/bin/osascript: exit " + std::to_string(result.exitCode) + " " +
               result.err;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::nullopt;
  }();
  return reason;
}

}  // namespace testing_support
