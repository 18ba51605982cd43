#pragma once

// SIGTERM, SIGINT and SIGHUP while the launcher holds something that only it
// can clean up: a verification log, a desk it started that has not answered.
// Ending at once would leave the desk holding the port and the log on disk,
// so for that stretch the three signals are deferred: blocked before any
// thread exists, and taken by one waiter thread that posts them to a queue
// the supervision waits on. The start then ends the way every unconfirmed
// start ends (the desk killed and waited for, the log closed and removed),
// and only then does the launcher end as the signal would have. At every
// other moment the signals act as they always do; those ignored or blocked
// when the launcher started are left alone. Nothing can be done for SIGKILL.

#include <signal.h>

#include <memory>
#include <optional>
#include <variant>

#include "error.h"
#include "events.h"

namespace lumivarde {

// A run ended by one of the three signals: nothing is reported, and the
// entry ends the launcher as `signal` would.
struct Interruption {
  int signal = 0;
};

// What a start comes to: success, a failure to report, or an interruption.
// An interruption is a kind of its own, so no wrapping of errors can turn it
// into a message.
class [[nodiscard]] Outcome {
 public:
  Outcome(Status status) {
    if (!status.ok()) v_ = status.takeError();
  }
  Outcome(Error error) : v_(std::move(error)) {}
  Outcome(Interruption interruption) : v_(interruption) {}

  bool ok() const { return std::holds_alternative<std::monostate>(v_); }
  // The failure, or null.
  const Error* failure() const { return std::get_if<Error>(&v_); }
  // The interruption, or null.
  const Interruption* interruption() const { return std::get_if<Interruption>(&v_); }

 private:
  std::variant<std::monostate, Error, Interruption> v_;
};

// Signals the waiter has caught, the newest in place of one not yet taken.
using InterruptQueue = OnePlaceQueue<int>;

// `outcome`, unless a signal waits in `interrupts`: then that interruption.
Outcome interruptedOr(Outcome outcome, InterruptQueue& interrupts);

class SignalDeferral {
 public:
  // Blocks the three signals on the calling thread, which must be the only
  // thread of the process, and starts the waiter. Fails with the reason, and
  // with nothing changed, when the mask cannot be set or the waiter cannot
  // be started. One deferral per process.
  [[nodiscard]] static Result<std::unique_ptr<SignalDeferral>> begin();

  SignalDeferral(const SignalDeferral&) = delete;
  SignalDeferral& operator=(const SignalDeferral&) = delete;
  // Ends the deferral if end() has not; a signal caught meanwhile then ends
  // the process at once (the way out of an escaped exception).
  ~SignalDeferral();

  // Where the waiter posts each caught signal.
  InterruptQueue& caught() { return *caught_; }
  // The mask the launcher had before: children start with it.
  const sigset_t& earlierMask() const { return earlierMask_; }

  // Ends the deferral: the three signals act as they always do again. A
  // signal caught and not taken turns `outcome` into that interruption; one
  // that arrives later ends the process as the signal does.
  Outcome end(Outcome outcome);

 private:
  SignalDeferral() = default;

  std::shared_ptr<InterruptQueue> caught_;
  sigset_t earlierMask_;
  // Until the signals are blocked there is nothing to end, and on a failed
  // begin no mask worth restoring.
  bool ended_ = true;
};

// Ends the process as `signal` ends it by default.
[[noreturn]] void endAsSignal(int signal);

}  // namespace lumivarde
