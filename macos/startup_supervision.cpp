#include "startup_supervision.h"

#include <signal.h>

#include <memory>
#include <optional>

#include "version.h"

namespace lumivarde {
namespace {

// Carries how the child's wait ended; only its arrival matters.
using ExitQueue = OnePlaceQueue<Status>;

// A wait's answer in the poll: an outcome, or none to keep polling.
using PollStep = std::optional<Outcome>;

PollStep interrupted(StopSignal signal) { return Outcome(Interruption{signal}); }

// In verification the confirmed desk gets SIGTERM, and SIGKILL if it has not
// exited when the stop timer passes. Either way the verification succeeded,
// unless a signal interrupts the stop.
Outcome stopConfirmedDesk(ChildProcess& desk, ExitQueue& exits, InterruptQueue& interrupts,
                          const SupervisionSeams& seams) {
  desk.signal(SIGTERM);
  const OneShotTimer stopTimer = armTimer(seams.times.stop, seams.waiting.clock.now());
  const PollStep stopped = waitAny(
      *interrupts.hub(), seams.waiting, onPost(exits, [](Status) -> PollStep { return Outcome(success()); }),
      onTimer(stopTimer,
              [&]() -> PollStep {
                desk.signal(SIGKILL);
                return Outcome(success());
              }),
      onPost(interrupts, interrupted));
  return *stopped;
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

  // Probes run outside the hub's lock; ticks that fall due meanwhile
  // collapse into one.
  const auto confirmOnTick = [&]() -> PollStep {
    const HealthAnswer answer = seams.probe(started.deskURL);
    if (!answer.healthy || answer.health.Instance != started.instanceToken) return std::nullopt;
    if (started.kind == StartKind::verification) return stopConfirmedDesk(desk, *exits, interrupts, seams);
    desk.release();  // confirmed: the desk outlives the launcher
    return Outcome(success());
  };
  const auto probeAfterExit = [&](Status) -> PollStep {
    // In a normal start a desk of this version that another launcher
    // started may hold the port; the window opens on it.
    const HealthAnswer answer = seams.probe(started.deskURL);
    if (started.kind == StartKind::normal && answer.healthy && answer.health.Version == launcherVersion)
      return Outcome(success());
    return Outcome(Error{deskStoppedMessage});
  };
  const auto giveUp = []() -> PollStep { return Outcome(Error{deskDidNotStartMessage}); };

  for (;;) {
    PollStep step = waitAny(*interrupts.hub(), seams.waiting, onTick(poll, confirmOnTick),
                            onPost(*exits, probeAfterExit), onTimer(deadline, giveUp),
                            onPost(interrupts, interrupted));
    if (step) return std::move(*step);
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
