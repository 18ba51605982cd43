#pragma once

// Starting child processes: posix_spawn with an explicit program and argument
// list, never a shell. Every child starts with the signal mask the launcher
// was given, SIGPIPE back at its default, and no descriptor of the launcher
// beyond the standard streams set up here.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "spawn_records.h"

namespace lumivarde {

// The signal mask the launcher was given, and the only mask a child can
// start with: whatever the launcher blocks for itself later (the stop
// signals, for the whole start) never reaches a child. Read once, at the
// entry, before anything blocks a signal; blocking the stop signals needs it
// (StopSignals::start), so nothing can block them before it has been read.
class GivenSignalMask {
 public:
  // The calling thread's mask. Only at the entry: read after a block, it
  // would hand every child that block.
  static GivenSignalMask readAtEntry();

  const sigset_t& signals() const { return signals_; }

 private:
  explicit GivenSignalMask(const sigset_t& signals) : signals_(signals) {}

  sigset_t signals_;
};

struct ChildSpec {
  std::string program;             // absolute path; PATH is never searched
  std::vector<std::string> args;   // the whole argument vector, argv[0] included
  // "KEY=value" entries; none means the launcher's own environment.
  std::optional<std::vector<std::string>> environment;
  std::string workingDirectory;    // empty: the launcher's
  // Descriptor that becomes both standard output and standard error, sharing
  // one file position; -1 for the null device. Standard input is always the
  // null device.
  int outputFd = -1;
};

// How long the owner of a child it has killed waits for the child to be
// reaped. SIGKILL cannot be refused; the bound only keeps a child stuck in
// the kernel from holding the launcher forever.
inline constexpr std::chrono::milliseconds reapBound{4000};

// A started child and the one owner of it. Unless released, reaped or moved
// from, its owner sends SIGKILL when it goes, on every way out, exceptions
// included, and waits at most reapBound for the child to be reaped. Reaping
// and signalling exclude each other, so a signal never reaches a process
// that took over the child's reaped id.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const;
  // Sends `signal` unless the child has been reaped or let go; the outcome
  // is ignored.
  void signal(int signal) const;
  // Blocks until the child has exited and reaps it, under the lock that
  // signalling takes. Success only for exit status 0; otherwise "exit status
  // N" or "signal: NAME". Not while a watch runs.
  Status wait();
  // Starts a thread that learns of the child's exit, reaps it and hands how
  // it ended (as wait() describes it) to `onExit`, once. The thread is never
  // stopped or joined and keeps its share of the child, so it may outlive
  // this owner; from here on the owner leaves the reaping to it. Fails, with
  // nothing started, when no thread can be had.
  Status watchExit(std::function<void(Status)> onExit);
  // Lets the child go: this owner never signals, waits for or kills it
  // again. A watch already running still reaps it when it exits.
  void release() { state_.reset(); }

  struct State;

 private:
  friend Result<ChildProcess> spawnChild(const ChildSpec& child, const GivenSignalMask& mask);
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// Starts the child with `mask`, owned from the moment it exists. A failure
// names the program and the system's reason.
Result<ChildProcess> spawnChild(const ChildSpec& child, const GivenSignalMask& mask);

// Runs the child, started with `mask`, to its end. Success only for exit
// status 0; otherwise "exit status N", "signal: NAME", or the failure to
// start it.
Status runToCompletion(const ChildSpec& child, const GivenSignalMask& mask);

// Keeps only the last entry of each key ("KEY=value" entries), in the order
// of those last entries, as a process start does.
std::vector<std::string> dedupEnvironment(const std::vector<std::string>& entries);

// The launcher's own environment, in order.
std::vector<std::string> currentEnvironment();

}  // namespace lumivarde
