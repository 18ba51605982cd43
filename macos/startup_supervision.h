#pragma once

// Watching a started desk until it answers with this start's identity, exits,
// or runs out of time; and stopping it again whenever the start ends without
// leaving a confirmed desk running.

#include <chrono>
#include <functional>
#include <string>

#include "child_process.h"
#include "desk_log.h"
#include "events.h"
#include "health_probe.h"
#include "interruption.h"

namespace lumivarde {

struct StartedDesk {
  std::string deskURL;
  std::string instanceToken;
  StartKind kind = StartKind::normal;
};

struct SupervisionTimes {
  std::chrono::milliseconds poll{120};      // between health probes
  std::chrono::milliseconds startup{10000};  // until the desk must have answered
  std::chrono::milliseconds stop{4000};     // from SIGTERM to SIGKILL in verification
};

// What a test may replace: the times, the clock and choice of every wait, and
// the probe (readHealth).
struct SupervisionSeams {
  SupervisionTimes times;
  WaitSeams waiting;
  std::function<HealthAnswer(const std::string& deskURL)> probe = readHealth;
};

inline const std::string deskStoppedMessage =
    "the local desk stopped during startup; see " + std::string(deskLogUnderHome);
inline const std::string deskDidNotStartMessage =
    "the local desk did not start; see " + std::string(deskLogUnderHome);

// Supervises the desk's start, owning `desk` from here on. Success means a
// desk of this version serves the port: in a normal start the confirmed
// desk, released to run on, or, after the child exited, a desk that another
// launcher started; in verification the confirmed desk, stopped again. Every
// other way out (the deadline, the child's exit, a signal taken from
// `interrupts`, an escaped exception) kills the desk and waits for it, at
// most reapBound, before returning. A signal that comes once another event
// has ended the supervision stays in `interrupts`, for the deferral's end to
// decide. `interrupts` carries the hub that the exit of the desk is posted to.
Outcome superviseStart(ChildProcess desk, const StartedDesk& started, InterruptQueue& interrupts,
                       const SupervisionSeams& seams = {});

}  // namespace lumivarde
