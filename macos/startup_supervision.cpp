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
Status stopConfirmedDesk(const startedDesk& desk, EventHub& hub, exitQueue& exits,
                         const supervisionTimes& times) {
  signalChild(*desk.child, SIGTERM);
  OneShotTimer stopTimer = armTimer(times.stop);
  enum { childExit, stopTimerPassed };
  const std::size_t taken = waitAny<2>(
      hub,
      [&](MonoTime now) {
        return std::array<Readiness, 2>{exits.readinessLocked(), timerReadiness(stopTimer, now)};
      },
      [&](std::size_t event, MonoTime) {
        if (event == childExit) (void)exits.takeLocked();
      });
  if (taken == stopTimerPassed) signalChild(*desk.child, SIGKILL);
  return std::nullopt;
}

}  // namespace

Status superviseStart(const startedDesk& desk, const supervisionTimes& times) {
  auto hub = std::make_shared<EventHub>();
  auto exits = std::make_shared<exitQueue>(hub);
  if (Status failed = startExitWaiter(desk.child, exits)) {
    signalChild(*desk.child, SIGKILL);
    return failed;
  }
  OneShotTimer deadline = armTimer(times.startup);
  Ticker poll = startTicker(times.poll);

  enum { pollTick, childExit, deadlinePassed };
  for (;;) {
    const std::size_t taken = waitAny<3>(
        *hub,
        [&](MonoTime now) {
          return std::array<Readiness, 3>{tickerReadiness(poll, now), exits->readinessLocked(),
                                          timerReadiness(deadline, now)};
        },
        [&](std::size_t event, MonoTime now) {
          if (event == pollTick) takeTick(poll, now);
          if (event == childExit) (void)exits->takeLocked();  // only its arrival matters
        });

    if (taken == deadlinePassed) {
      signalChild(*desk.child, SIGKILL);
      return Error{deskDidNotStartMessage, nullptr};
    }
    // Probes run outside the hub's lock; ticks that fall due meanwhile
    // collapse into one.
    const healthAnswer answer = readHealth(desk.deskURL);
    if (taken == pollTick) {
      if (!answer.healthy || answer.health.Instance != desk.instanceToken) continue;
      if (desk.verification) return stopConfirmedDesk(desk, *hub, *exits, times);
      return openDesk(desk.deskURL);
    }
    // The child exited first. In a normal start a desk of this version that
    // another launcher started may hold the port; the window opens on it.
    if (!desk.verification && answer.healthy && answer.health.Version == launcherVersion)
      return openDesk(desk.deskURL);
    return Error{deskStoppedMessage, nullptr};
  }
}

}  // namespace lumivarde
