#pragma once

// SIGTERM, SIGINT and SIGHUP while a desk that this run started has not
// answered yet. Ending at once would leave that desk holding the port with
// nobody to kill it, so for that stretch a watch catches the three signals
// and posts each to a queue that the supervision waits on; the supervision
// then ends the run as the deadline would, and the entry ends the launcher
// as the signal would have. Outside a watch the signals keep their default
// behaviour, and those that were ignored when the launcher started stay
// ignored. Nothing can be done for SIGKILL.

#include <signal.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "error.h"
#include "events.h"

namespace lumivarde {

using InterruptQueue = OnePlaceQueue<int>;

class InterruptWatch {
 public:
  // Catches the three signals, less those ignored now, and starts the thread
  // that posts each caught signal to `signals()`. One watch at a time per
  // process, started and stopped on one thread.
  [[nodiscard]] static Result<std::unique_ptr<InterruptWatch>> start();

  ~InterruptWatch() { (void)stop(); }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // The hub of the queue, for the waits that take from it.
  std::shared_ptr<EventHub> hub() const { return hub_; }
  // Caught signals, the newest in place of one not yet taken.
  InterruptQueue& signals() { return *signals_; }

  // Gives the signals their earlier dispositions back and stops the thread.
  // Returns a signal that was caught but never taken from the queue, for the
  // caller to act on; none otherwise, and on every later call.
  [[nodiscard]] std::optional<int> stop();

 private:
  InterruptWatch() = default;

  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<InterruptQueue> signals_;
  std::vector<std::pair<int, struct sigaction>> replaced_;  // signal, earlier disposition
  std::thread forwarder_;
  bool stopped_ = false;
};

// The failure that tells the entry a signal interrupted the run.
Error interruptedBy(int signal);

// Ends the process as `signal` ends it by default.
[[noreturn]] void endAsSignal(int signal);

}  // namespace lumivarde
