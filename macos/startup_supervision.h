#pragma once

// Watching a started desk until it answers with this start's identity, exits,
// or runs out of time.

#include <chrono>
#include <memory>
#include <string>

#include "desk_child.h"
#include "desk_log.h"
#include "error.h"
#include "interrupt_watch.h"
#include "start_kind.h"

namespace lumivarde {

struct StartedDesk {
  std::shared_ptr<DeskChild> child;
  std::string deskURL;
  std::string instanceToken;
  StartKind kind = StartKind::normal;
  // Started before the desk; none leaves the signals alone.
  InterruptWatch* interrupts = nullptr;
};

struct SupervisionTimes {
  std::chrono::milliseconds poll{120};      // between health probes
  std::chrono::milliseconds startup{10000};  // until the desk must have answered
  std::chrono::milliseconds stop{4000};     // from SIGTERM to SIGKILL in verification
};

inline const std::string deskStoppedMessage = "the local desk stopped during startup; see " + deskLogUnderHome;
inline const std::string deskDidNotStartMessage = "the local desk did not start; see " + deskLogUnderHome;

// Supervises the desk's start and decides the result of the launch: in a
// normal start the window's result once the desk is confirmed (or once a desk
// of this version answers after the child exited); in verification success
// once the confirmed desk has been stopped. Starts exitWaiter itself.
// An interruption while the desk is unconfirmed kills the desk, waits for its
// exit and returns interruptedBy that signal; the watch is stopped on
// confirmation and on every way out, and a signal it caught that supervision
// never took also ends the run that way (a confirmed desk then keeps running).
Status superviseStart(const StartedDesk& desk, const SupervisionTimes& times = {});

}  // namespace lumivarde
