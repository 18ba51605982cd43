#pragma once

// The started desk, shared by the supervising thread, which alone signals it,
// and exitWaiter, which alone reaps it. Reaping and signalling take the same
// lock, so a signal never reaches a process that took over a reaped pid.
// One exception: where the exit cannot be watched without reaping (the
// platform's watch fails to start), exitWaiter reaps outside the lock, since
// a blocking reap under it would hold back the deadline's SIGKILL for as long
// as the child runs; a signal sent in the moment between that reap and its
// being recorded may then reach a reused pid.

#include <sys/types.h>

#include <memory>

#include "error.h"
#include "events.h"
#include "mutex.h"

namespace lumivarde {

class DeskChild {
 public:
  explicit DeskChild(pid_t pid) : pid_(pid) {}

  pid_t pid() const { return pid_; }
  // Sends `signal` unless the child has been reaped; the outcome is ignored.
  void signal(int signal) LUMIVARDE_EXCLUDES(lock_);
  // Reaps the child, whose exit is already known, under the lock.
  Status reapExited() LUMIVARDE_EXCLUDES(lock_);
  // Reaps the child, waiting for its exit outside the lock (the exception
  // above).
  Status reapWhenExited() LUMIVARDE_EXCLUDES(lock_);

 private:
  const pid_t pid_;
  Mutex lock_;
  bool reaped_ LUMIVARDE_GUARDED_BY(lock_) = false;
};

using ExitQueue = OnePlaceQueue<Status>;

// Starts exitWaiter: a detached thread that learns of the child's exit without
// reaping, reaps it under the child's lock, posts the result once to `exits`
// and ends. Nobody stops or joins it; the process may end while it waits.
Status startExitWaiter(std::shared_ptr<DeskChild> child, std::shared_ptr<ExitQueue> exits);

}  // namespace lumivarde
