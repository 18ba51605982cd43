#pragma once

// The started desk, shared by the supervising thread, which alone signals it,
// and exitWaiter, which alone reaps it. Reaping and signalling take the same
// lock, so a signal never reaches a process that took over a reaped pid.
// One exception: where the exit cannot be watched without reaping (the
// platform's watch fails to start), exitWaiter reaps outside the lock, since
// a blocking reap under it would hold back the deadline's SIGKILL for as long
// as the child runs; a signal sent in the moment between that reap and
// `reaped` being set may then reach a reused pid.

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "error.h"
#include "events.h"

namespace lumivarde {

struct DeskChild {
  explicit DeskChild(pid_t id) : pid(id) {}
  const pid_t pid;
  std::mutex lock;
  bool reaped = false;
};

// Sends `signal` unless the child has been reaped; the outcome is ignored.
void signalChild(DeskChild& child, int signal);

using ExitQueue = OnePlaceQueue<Status>;

// Starts exitWaiter: a detached thread that learns of the child's exit without
// reaping, reaps it under the child's lock, posts the result once to `exits`
// and ends. Nobody stops or joins it; the process may end while it waits.
Status startExitWaiter(std::shared_ptr<DeskChild> child, std::shared_ptr<ExitQueue> exits);

}  // namespace lumivarde
