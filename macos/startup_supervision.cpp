#include "startup_supervision.h"

#include <signal.h>

#include <memory>

#include "version.h"

namespace lumivarde {
namespace {

// Carries how the child's wait ended; only its arrival matters.
using ExitQueue = OnePlaceQueue<Status>;

// In verification the confirmed desk gets SIGTERM, and SIGKILL if it has not
// exited when the stop timer passes. Either way the verification succeeded,
// unless a signal interrupts the stop.
Outcome stopConfirmedDesk(ChildProcess& desk, ExitQueue& exits, InterruptQueue& interrupts,
                          const SupervisionSeams& seams) {
  desk.signal(SIGTERM);
  const OneShotTimer stopTimer = armTimer(seams.times.stop, seams.waiting.clock.now());
  enum class Stop : std::size_t { exit, timer, signal };  // in the order waited on
  Status exited;
  StopSignal caught{};
  const auto taken = static_cast<Stop>(waitAny(
      *interrupts.hub(), seams.waiting, {valueOf(exits, exited), timerOf(stopTimer), valueOf(interrupts, caught)}));
  if (taken == Stop::signal) return Interruption{caught};
  if (taken == Stop::timer) desk.signal(SIGKILL);
  return success();
}

Outcome supervise(ChildProcess& desk, const StartedDesk& started, InterruptQueue& interrupts,
                  const SupervisionSeams& seams) {
  // exitWaiter: reaps the child and posts how its wait ended, once.
  auto exits = std::make_shared<ExitQueue>(interrupts.hub());
  if (Status watching = desk.watchExit([exits](Status ended) { (void)exits->replace(std::move(ended)); });
      !watching.ok())
    return watching;
  const OneShotTimer deadline = armTimer(seams.times.startup, seams.waiting.clock.now());
  Ticker poll = startTicker(seams.times.poll, seams.waiting.clock.now());

  enum class Poll : std::size_t { tick, exit, deadline, signal };  // in the order waited on
  Status exited;
  StopSignal caught{};
  for (;;) {
    const std::size_t taken = waitAny(*interrupts.hub(), seams.waiting,
                                      {tickOf(poll), valueOf(*exits, exited), timerOf(deadline),
                                       valueOf(interrupts, caught)});
    switch (static_cast<Poll>(taken)) {
      case Poll::tick: {
        // Probes run outside the hub's lock; ticks that fall due meanwhile
        // collapse into one.
        const HealthAnswer answer = seams.probe(started.deskURL);
        if (!answer.healthy || answer.health.Instance != started.instanceToken) break;  // wait again
        if (started.kind == StartKind::verification) return stopConfirmedDesk(desk, *exits, interrupts, seams);
        desk.release();  // confirmed: the desk outlives the launcher
        return success();
      }
      case Poll::exit: {
        // In a normal start a desk of this version that another launcher
        // started may hold the port; the window opens on it.
        const HealthAnswer answer = seams.probe(started.deskURL);
        if (started.kind == StartKind::normal && answer.healthy && answer.health.Version == launcherVersion)
          return success();
        return Error{deskStoppedMessage};
      }
      case Poll::deadline:  // the desk is killed on the way out, as after every unconfirmed end
        return Error{deskDidNotStartMessage};
      case Poll::signal:
        return Interruption{caught};
    }
  }
}

}  // namespace

Outcome superviseStart(ChildProcess desk, const StartedDesk& started, InterruptQueue& interrupts,
                       const SupervisionSeams& seams) {
  Outcome outcome = supervise(desk, started, interrupts, seams);
  // The desk is killed and reaped here unless it was released or has been
  // reaped.
  { const ChildProcess ending = std::move(desk); }
  return outcome;
}

}  // namespace lumivarde
