#pragma once

// Watching a started desk until it answers with this start's identity, exits,
// or runs out of time; and stopping it again whenever the start ends without
// leaving a confirmed desk running.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "desk_start.h"
#include "interruption.h"

namespace lumivarde {

struct StartedDesk {
  pid_t pid = -1;  // the desk child, which supervision alone reaps
  std::string deskURL;
  std::string instanceToken;
  StartKind kind = StartKind::normal;
};

struct SupervisionTimes {
  std::chrono::milliseconds poll{120};      // between health probes
  std::chrono::milliseconds startup{10000};  // until the desk must have answered
  std::chrono::milliseconds stop{4000};     // from SIGTERM to SIGKILL in verification
  std::chrono::milliseconds reap{4000};     // how long a killed desk is waited for
};

inline const std::string deskStoppedMessage = "the local desk stopped during startup; see " + deskLogUnderHome;
inline const std::string deskDidNotStartMessage = "the local desk did not start; see " + deskLogUnderHome;

// Supervises the desk's start. Success means a desk of this version serves
// the port: in a normal start the confirmed desk, left running, or, after the
// child exited, a desk that another launcher started; in verification the
// confirmed desk, stopped again. Every other way out (the deadline, the
// child's exit, a signal taken from `interrupts`, an escaped exception) kills
// the desk and waits for it, for at most times.reap, before returning. A
// signal waiting in `interrupts` by then makes the outcome that interruption,
// whichever event ended the supervision.
Outcome superviseStart(const StartedDesk& desk, InterruptQueue& interrupts, const SupervisionTimes& times = {});

}  // namespace lumivarde
