#pragma once

// SIGTERM, SIGINT and SIGHUP, the stop signals. A normal start or a
// verification blocks them before anything else runs, so that no thread it
// ever has (libcurl's resolver among them) can take one with its default
// action, and one waiter thread takes them all. Outside a deferral the
// waiter ends the launcher as the signal would, at once. While the launcher
// holds something only it can clean up (a verification log, a desk it
// started that has not answered), it defers them: the waiter posts each one
// to a queue the supervision waits on, the start ends the way every
// unconfirmed start ends (the desk killed and waited for, the log closed and
// removed), and only then does the launcher end as the signal would have.
// Those ignored or blocked when the launcher started are left alone.
// Nothing can be done for SIGKILL.

#include <signal.h>

#include <memory>
#include <optional>
#include <variant>

#include "child_process.h"
#include "error.h"
#include "events.h"

namespace lumivarde {

enum class StopSignal { hangup = SIGHUP, interrupt = SIGINT, terminate = SIGTERM };

// A run ended by a stop signal: nothing is reported, and the entry ends the
// launcher as `signal` would.
struct Interruption {
  StopSignal signal;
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

// Stop signals the waiter has caught in a deferral, the newest in place of
// one not yet taken.
using InterruptQueue = OnePlaceQueue<StopSignal>;

// The stretch in which the waiter posts stop signals instead of acting on
// them. Ends once: by end(), or on the way out of its scope.
class Deferral {
 public:
  Deferral(Deferral&& other) noexcept = default;
  Deferral& operator=(Deferral&&) = delete;
  Deferral(const Deferral&) = delete;
  Deferral& operator=(const Deferral&) = delete;
  // Ends the deferral if end() has not; a signal caught meanwhile then ends
  // the process at once (the way out of an escaped exception).
  ~Deferral();

  // Where the waiter posts each stop signal it takes meanwhile.
  InterruptQueue& caught() { return *caught_; }

  // Leaves the deferral: from here the waiter acts on each signal at once.
  // The one place where a late signal wins: one caught and not taken turns
  // `outcome` into that interruption, unless `outcome` already is one.
  Outcome end(Outcome outcome);

  struct Shared;

 private:
  friend class StopSignals;
  Deferral(std::shared_ptr<Shared> shared, std::shared_ptr<InterruptQueue> caught)
      : shared_(std::move(shared)), caught_(std::move(caught)) {}

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<InterruptQueue> caught_;
};

// The one waiter of the stop signals, for the rest of the process.
class StopSignals {
 public:
  // Blocks the stop signals on the calling thread and starts the waiter.
  // Called at the entry, with the mask the launcher was given, before any
  // other thread exists, so that every later thread inherits the block.
  // Those blocked in `given` are left alone. Fails, with `given` as the mask
  // again, when the mask cannot be set or the waiter cannot be started. Once
  // per process.
  [[nodiscard]] static Result<StopSignals> start(const GivenSignalMask& given);

  // The mask the launcher was given: every child starts with it.
  const GivenSignalMask& givenMask() const { return given_; }

  // Enters a deferral, which lasts until it ends. One at a time.
  Deferral defer();

 private:
  explicit StopSignals(const GivenSignalMask& given) : given_(given) {}

  std::shared_ptr<Deferral::Shared> shared_;
  GivenSignalMask given_;
};

// Ends the process as `signal` ends it by default.
[[noreturn]] void endAsSignal(StopSignal signal);

}  // namespace lumivarde
