#include "interruption.h"

#include <unistd.h>

#include <thread>

#include "mutex.h"

namespace lumivarde {

// What the waiter and the deferrals share: where a caught signal goes, if
// anywhere. Taken before a queue's hub, never while one is held.
struct Deferral::Shared {
  Mutex lock;
  std::shared_ptr<InterruptQueue> deferring LUMIVARDE_GUARDED_BY(lock);
};

namespace {

constexpr StopSignal stopSignals[] = {StopSignal::terminate, StopSignal::interrupt, StopSignal::hangup};

// The waiter takes only the stop signals it watches, so every number it
// sees has a name here.
StopSignal stopSignalFrom(int number) {
  for (StopSignal signal : stopSignals)
    if (static_cast<int>(signal) == number) return signal;
  return StopSignal::terminate;
}

// The waiter: takes each watched signal, posts it while a deferral lasts and
// otherwise ends the process by it. It is never stopped: it lives as long as
// the process.
void takeSignals(sigset_t watched, std::shared_ptr<Deferral::Shared> shared) {
  for (;;) {
    int number = 0;
    // Fails only for a malformed set; the signals then stay blocked.
    if (sigwait(&watched, &number) != 0) return;
    const StopSignal signal = stopSignalFrom(number);
    {
      MutexLock guard(shared->lock);
      if (shared->deferring && shared->deferring->postUnlessClosed(signal)) continue;
    }
    endAsSignal(signal);
  }
}

}  // namespace

Result<StopSignals> StopSignals::start(const GivenSignalMask& given) {
  StopSignals stops(given);
  stops.shared_ = std::make_shared<Deferral::Shared>();

  // Ignored by whoever started the launcher (nohup, a background job), or
  // blocked by it: that choice stands.
  sigset_t watched;
  sigemptyset(&watched);
  bool any = false;
  for (StopSignal signal : stopSignals) {
    const int number = static_cast<int>(signal);
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) continue;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    if (sigismember(&given.signals(), number) == 1) continue;
    sigaddset(&watched, number);
    any = true;
  }
  if (!any) return stops;  // nothing to watch: no waiter, and nothing is ever caught

  // Blocked first, so that the waiter and every later thread inherit it.
  if (int err = pthread_sigmask(SIG_BLOCK, &watched, nullptr))
    return systemError("watch for interruption: pthread_sigmask", err);
  Result<std::thread> waiter =
      startThread("watch for interruption: start the signal waiter", takeSignals, watched, stops.shared_);
  if (waiter.ok()) {
    waiter->detach();
    return stops;
  }
  // No waiter: nothing may stay blocked.
  (void)pthread_sigmask(SIG_SETMASK, &given.signals(), nullptr);
  return waiter.takeError();
}

Deferral StopSignals::defer() {
  auto caught = std::make_shared<InterruptQueue>(std::make_shared<EventHub>());
  MutexLock guard(shared_->lock);
  shared_->deferring = caught;
  return Deferral(shared_, std::move(caught));
}

Outcome Deferral::end(Outcome outcome) {
  if (!shared_) return outcome;
  std::optional<StopSignal> untaken;
  {
    MutexLock guard(shared_->lock);
    if (shared_->deferring == caught_) shared_->deferring = nullptr;
    // Closed under the waiter's lock: a signal is either in the queue now or
    // acted on by the waiter from here on, never lost between the two.
    untaken = caught_->closeAndTake();
  }
  shared_ = nullptr;
  if (untaken && !outcome.interruption()) return Interruption{*untaken};
  return outcome;
}

Deferral::~Deferral() {
  const Outcome ended = end(success());
  if (const Interruption* interrupted = ended.interruption()) endAsSignal(interrupted->signal);
}

void endAsSignal(StopSignal signal) {
  const int number = static_cast<int>(signal);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(number, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(number);
  _exit(128 + number);  // only if the signal did not end the process
}

}  // namespace lumivarde
