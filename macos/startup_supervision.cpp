#include "startup_supervision.h"

#include <signal.h>

#include <array>
#include <memory>
#include <system_error>
#include <thread>

#include "child_process.h"
#include "events.h"
#include "health_probe.h"
#include "mutex.h"
#include "platform.h"
#include "version.h"

namespace lumivarde {
namespace {

// The started desk, shared by the supervising thread, which alone signals it,
// and exitWaiter, which alone reaps it. Reaping and signalling take the same
// lock, so a signal never reaches a process that took over a reaped pid.
// One exception: where the exit cannot be watched without reaping (the
// platform's watch fails to start), exitWaiter reaps outside the lock, since
// a blocking reap under it would hold back the deadline's SIGKILL for as long
// as the child runs; a signal sent in the moment between that reap and its
// being recorded may then reach a reused pid.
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

void DeskChild::signal(int signal) {
  MutexLock guard(lock_);
  if (!reaped_) (void)kill(pid_, signal);
}

Status DeskChild::reapExited() {
  MutexLock guard(lock_);
  Status result = reapChild(pid_);
  reaped_ = true;
  return result;
}

Status DeskChild::reapWhenExited() {
  // Blocks until the exit, so it must not hold the lock that signalling needs.
  Status result = reapChild(pid_);
  MutexLock guard(lock_);
  reaped_ = true;
  return result;
}

// Starts exitWaiter: a detached thread that learns of the child's exit without
// reaping, reaps it under the child's lock, posts the result once to `exits`
// and ends. Nobody stops or joins it; the process may end while it waits.
Status startExitWaiter(std::shared_ptr<DeskChild> child, std::shared_ptr<ExitQueue> exits) {
  auto exitWaiter = [child, exits]() {
    // Without a watch the only way to learn of the exit is to reap.
    const bool watched = waitForExitKeepingZombie(child->pid()).ok();
    (void)exits->replace(watched ? child->reapExited() : child->reapWhenExited());
  };
  try {
    std::thread(std::move(exitWaiter)).detach();
  } catch (const std::system_error& failure) {
    return systemError("start the exit waiter", failure.code().value());
  }
  return success();
}

// The desk for the length of supervision. Unless its exit has been taken or
// it was left running, it is killed on the way out and waited for, so that
// the port is free and the log unused when the start's clean-up goes on.
// SIGKILL cannot be refused; the bound only keeps a desk stuck in the kernel
// from holding the launcher forever.
class SupervisedDesk {
 public:
  SupervisedDesk(pid_t pid, std::shared_ptr<EventHub> hub, std::chrono::milliseconds reapBound)
      : child_(std::make_shared<DeskChild>(pid)),
        exits_(std::make_shared<ExitQueue>(std::move(hub))),
        reapBound_(reapBound) {}
  SupervisedDesk(const SupervisedDesk&) = delete;
  SupervisedDesk& operator=(const SupervisedDesk&) = delete;
  ~SupervisedDesk() {
    if (exitTaken_ || leftRunning_) return;
    child_->signal(SIGKILL);
    if (!watched_) {
      (void)child_->reapWhenExited();
      return;
    }
    const OneShotTimer bound = armTimer(reapBound_);
    ExitQueue& exits = *exits_;
    (void)waitAny<2>(
        *exits.hub(),
        [&](MonoTime now) {
          exits.assertLockHeld();
          return std::array<Readiness, 2>{exits.readiness(), timerReadiness(bound, now)};
        },
        [](std::size_t, MonoTime) {});
  }

  // Starts exitWaiter, which posts to exits().
  Status watchExit() {
    if (Status started = startExitWaiter(child_, exits_); !started.ok()) return started;
    watched_ = true;
    return success();
  }
  ExitQueue& exits() { return *exits_; }
  void signal(int signal) { child_->signal(signal); }
  // The exit has been taken from exits(): the child is reaped.
  void exitTaken() { exitTaken_ = true; }
  // Confirmed in a normal start: the desk outlives the launcher.
  void leaveRunning() { leftRunning_ = true; }

 private:
  std::shared_ptr<DeskChild> child_;
  std::shared_ptr<ExitQueue> exits_;
  std::chrono::milliseconds reapBound_;
  bool watched_ = false;
  bool exitTaken_ = false;
  bool leftRunning_ = false;
};

// In verification the confirmed desk gets SIGTERM, and SIGKILL if it has not
// exited when the stop timer passes. Either way the verification succeeded,
// unless a signal interrupts the stop.
Outcome stopConfirmedDesk(SupervisedDesk& desk, InterruptQueue& interrupts, const SupervisionTimes& times) {
  desk.signal(SIGTERM);
  const OneShotTimer stopTimer = armTimer(times.stop);
  ExitQueue& exits = desk.exits();
  enum { childExit, stopTimerPassed, interrupted };
  int caught = 0;
  const std::size_t taken = waitAny<3>(
      *exits.hub(),
      [&](MonoTime now) {
        exits.assertLockHeld();
        interrupts.assertLockHeld();
        return std::array<Readiness, 3>{exits.readiness(), timerReadiness(stopTimer, now),
                                        interrupts.readiness()};
      },
      [&](std::size_t event, MonoTime) {
        exits.assertLockHeld();
        interrupts.assertLockHeld();
        if (event == childExit) (void)exits.take();
        if (event == interrupted) caught = interrupts.take().value_or(0);
      });
  if (taken == childExit) desk.exitTaken();
  if (taken == interrupted) return Interruption{caught};
  return success();
}

Outcome supervise(SupervisedDesk& desk, const StartedDesk& started, InterruptQueue& interrupts,
                  const SupervisionTimes& times) {
  if (Status watching = desk.watchExit(); !watching.ok()) return watching;
  const OneShotTimer deadline = armTimer(times.startup);
  Ticker poll = startTicker(times.poll);
  ExitQueue& exits = desk.exits();

  enum { pollTick, childExit, deadlinePassed, interrupted };
  for (;;) {
    int caught = 0;
    const std::size_t taken = waitAny<4>(
        *exits.hub(),
        [&](MonoTime now) {
          exits.assertLockHeld();
          interrupts.assertLockHeld();
          return std::array<Readiness, 4>{tickerReadiness(poll, now), exits.readiness(),
                                          timerReadiness(deadline, now), interrupts.readiness()};
        },
        [&](std::size_t event, MonoTime now) {
          exits.assertLockHeld();
          interrupts.assertLockHeld();
          if (event == pollTick) takeTick(poll, now);
          if (event == childExit) (void)exits.take();  // only its arrival matters
          if (event == interrupted) caught = interrupts.take().value_or(0);
        });

    if (taken == interrupted) return Interruption{caught};
    if (taken == deadlinePassed) return Error{deskDidNotStartMessage, nullptr};
    if (taken == childExit) desk.exitTaken();
    // Probes run outside the hub's lock; ticks that fall due meanwhile
    // collapse into one.
    const HealthAnswer answer = readHealth(started.deskURL);
    if (taken == pollTick) {
      if (!answer.healthy || answer.health.Instance != started.instanceToken) continue;
      if (started.kind == StartKind::verification) return stopConfirmedDesk(desk, interrupts, times);
      desk.leaveRunning();
      return success();
    }
    // In a normal start a desk of this version that another launcher
    // started may hold the port; the window opens on it.
    if (started.kind == StartKind::normal && answer.healthy && answer.health.Version == launcherVersion)
      return success();
    return Error{deskStoppedMessage, nullptr};
  }
}

}  // namespace

Outcome superviseStart(const StartedDesk& started, InterruptQueue& interrupts, const SupervisionTimes& times) {
  Outcome outcome = [&] {
    SupervisedDesk desk(started.pid, interrupts.hub(), times.reap);
    return supervise(desk, started, interrupts, times);
  }();
  // The desk is gone or confirmed by now; a signal that came meanwhile still
  // ends the run.
  return interruptedOr(std::move(outcome), interrupts);
}

}  // namespace lumivarde
