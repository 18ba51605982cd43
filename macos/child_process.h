#pragma once

// Starting child processes: posix_spawn with an explicit program and argument
// list, never a shell. Every child starts with the signal mask the launcher
// was given, SIGPIPE back at its default, and no descriptor of the launcher
// beyond the standard streams set up here.

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error.h"

namespace lumivarde {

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
  // The child's signal mask; none: the caller's own. A caller that has
  // blocked signals for itself passes the mask it had before.
  std::optional<sigset_t> signalMask;
};

// Starts the child and returns its process id; the caller owns reaping it.
// A failure names the program and the system's reason.
Result<pid_t> spawnChild(const ChildSpec& child);

// Runs the child to its end. Success only for exit status 0; otherwise
// "exit status N", "signal: NAME", or the failure to start it.
Status runToCompletion(const ChildSpec& child);

// Reaps `pid`, retrying on EINTR, and describes how it ended as above.
Status reapChild(pid_t pid);

// Keeps only the last entry of each key ("KEY=value" entries), in the order
// of those last entries, as a process start does.
std::vector<std::string> dedupEnvironment(const std::vector<std::string>& entries);

// The launcher's own environment, in order.
std::vector<std::string> currentEnvironment();

// The two records that one posix_spawn call reads: owns the file actions and
// the attributes of one start, each destroyed once, and only if it was made.
class SpawnRecords {
 public:
  SpawnRecords() = default;
  SpawnRecords(const SpawnRecords&) = delete;
  SpawnRecords& operator=(const SpawnRecords&) = delete;
  ~SpawnRecords() {
    if (haveAttributes_) posix_spawnattr_destroy(&attributes_);
    if (haveActions_) posix_spawn_file_actions_destroy(&actions_);
  }

  // Makes both records; fails with "posix_spawn: <reason>". Call once.
  Status init() {
    if (int err = posix_spawn_file_actions_init(&actions_)) return systemError("posix_spawn", err);
    haveActions_ = true;
    if (int err = posix_spawnattr_init(&attributes_)) return systemError("posix_spawn", err);
    haveAttributes_ = true;
    return success();
  }

  // Valid once init succeeded.
  posix_spawn_file_actions_t& actions() { return actions_; }
  posix_spawnattr_t& attributes() { return attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool haveActions_ = false;
  bool haveAttributes_ = false;
};

}  // namespace lumivarde
