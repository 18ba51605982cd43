#include "startup_supervision.h"

#include <signal.h>

#include <array>

#include "desk_window.h"
#include "events.h"
#include "health_probe.h"
#include "version.h"

namespace lumivarde {
namespace {

// In verification the confirmed desk gets SIGTERM, and SIGKILL if it has not
// exited when the stop timer passes. Either way the verification succeeded.
Status stopConfirmedDesk(const StartedDesk& desk, EventHub& hub, ExitQueue& exits,
                         const SupervisionTimes& times) {
  desk.child->signal(SIGTERM);
  OneShotTimer stopTimer = armTimer(times.stop);
  enum { childExit, stopTimerPassed };
  const std::size_t taken = waitAny<2>(
      hub,
      [&](MonoTime now) {
        exits.assertLockHeld();
        return std::array<Readiness, 2>{exits.readiness(), timerReadiness(stopTimer, now)};
      },
      [&](std::size_t event, MonoTime) {
        exits.assertLockHeld();
        if (event == childExit) (void)exits.take();
      });
  if (taken == stopTimerPassed) desk.child->signal(SIGKILL);
  return success();
}

// An interrupted start ends as the deadline would, but waits for the desk to
// be gone, so that the port is free when the launcher ends. SIGKILL cannot be
// refused; the bound only keeps a desk stuck in the kernel from holding the
// launcher forever.
void killAndAwait(const StartedDesk& desk, EventHub& hub, ExitQueue& exits, const SupervisionTimes& times) {
  desk.child->signal(SIGKILL);
  OneShotTimer bound = armTimer(times.stop);
  (void)waitAny<2>(
      hub,
      [&](MonoTime now) {
        exits.assertLockHeld();
        return std::array<Readiness, 2>{exits.readiness(), timerReadiness(bound, now)};
      },
      [&](std::size_t event, MonoTime) {
        exits.assertLockHeld();
        if (event == 0) (void)exits.take();
      });
}

}  // namespace

Status superviseStart(const StartedDesk& desk, const SupervisionTimes& times) {
  // Ends the watch: a signal it caught but nobody took still ends the run,
  // after what supervision has done to the desk.
  const auto interruptedLate = [&]() -> Status {
    if (!desk.interrupts) return success();
    if (std::optional<int> late = desk.interrupts->stop()) return interruptedBy(*late);
    return success();
  };
  auto hub = desk.interrupts ? desk.interrupts->hub() : std::make_shared<EventHub>();
  auto exits = std::make_shared<ExitQueue>(hub);
  // Without a watch nothing is ever posted here.
  InterruptQueue noInterrupts(hub);
  InterruptQueue& interrupts = desk.interrupts ? desk.interrupts->signals() : noInterrupts;
  if (Status waiting = startExitWaiter(desk.child, exits); !waiting.ok()) {
    desk.child->signal(SIGKILL);
    if (Status late = interruptedLate(); !late.ok()) return late;
    return waiting;
  }
  OneShotTimer deadline = armTimer(times.startup);
  Ticker poll = startTicker(times.poll);

  enum { pollTick, childExit, deadlinePassed, interrupted };
  int caught = 0;
  for (;;) {
    const std::size_t taken = waitAny<4>(
        *hub,
        [&](MonoTime now) {
          exits->assertLockHeld();
          interrupts.assertLockHeld();
          return std::array<Readiness, 4>{tickerReadiness(poll, now), exits->readiness(),
                                          timerReadiness(deadline, now), interrupts.readiness()};
        },
        [&](std::size_t event, MonoTime now) {
          exits->assertLockHeld();
          interrupts.assertLockHeld();
          if (event == pollTick) takeTick(poll, now);
          if (event == childExit) (void)exits->take();  // only its arrival matters
          if (event == interrupted) caught = interrupts.take().value_or(0);
        });

    if (taken == interrupted) {
      killAndAwait(desk, *hub, *exits, times);
      (void)interruptedLate();  // a second signal says nothing new
      return interruptedBy(caught);
    }
    if (taken == deadlinePassed) {
      desk.child->signal(SIGKILL);
      if (Status late = interruptedLate(); !late.ok()) return late;
      return Error{deskDidNotStartMessage, nullptr};
    }
    // Probes run outside the hub's lock; ticks that fall due meanwhile
    // collapse into one.
    const HealthAnswer answer = readHealth(desk.deskURL);
    if (taken == pollTick) {
      if (!answer.healthy || answer.health.Instance != desk.instanceToken) continue;
      // Confirmed: from here on the signals act as they always do.
      if (Status late = interruptedLate(); !late.ok()) return late;
      if (desk.kind == StartKind::verification) return stopConfirmedDesk(desk, *hub, *exits, times);
      return openDesk(desk.deskURL);
    }
    if (Status late = interruptedLate(); !late.ok()) return late;
    // The child exited first. In a normal start a desk of this version that
    // another launcher started may hold the port; the window opens on it.
    if (desk.kind == StartKind::normal && answer.healthy && answer.health.Version == launcherVersion)
      return openDesk(desk.deskURL);
    return Error{deskStoppedMessage, nullptr};
  }
}

}  // namespace lumivarde
