#include "interruption.h"

#include <unistd.h>

#include <system_error>
#include <thread>

namespace lumivarde {
namespace {

constexpr int deferredSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The waiter: takes each deferred signal and posts it while the deferral
// lasts. Once the deferral has ended (the queue closed) a signal acts as it
// always does, so the waiter ends the process by it. It is never stopped:
// it lives as long as the process.
void takeSignals(sigset_t watched, std::shared_ptr<InterruptQueue> caught) {
  for (;;) {
    int signal = 0;
    // Fails only for a malformed set. The signals then stay pending and act
    // as soon as the deferral ends and unblocks them.
    if (sigwait(&watched, &signal) != 0) return;
    if (!caught->postUnlessClosed(signal)) endAsSignal(signal);
  }
}

}  // namespace

Outcome interruptedOr(Outcome outcome, InterruptQueue& interrupts) {
  if (outcome.interruption()) return outcome;
  if (std::optional<int> signal = interrupts.takeWaiting()) return Interruption{*signal};
  return outcome;
}

Result<std::unique_ptr<SignalDeferral>> SignalDeferral::begin() {
  std::unique_ptr<SignalDeferral> deferral(new SignalDeferral());
  deferral->caught_ = std::make_shared<InterruptQueue>(std::make_shared<EventHub>());
  if (int err = pthread_sigmask(SIG_SETMASK, nullptr, &deferral->earlierMask_))
    return systemError("watch for interruption: pthread_sigmask", err);

  // Ignored by whoever started the launcher (nohup, a background job), or
  // blocked by it: that choice stands.
  sigset_t watched;
  sigemptyset(&watched);
  bool any = false;
  for (int signal : deferredSignals) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) continue;
    if (sigismember(&deferral->earlierMask_, signal) == 1) continue;
    sigaddset(&watched, signal);
    any = true;
  }
  if (!any) return deferral;  // nothing to defer: the queue stays empty

  // Blocked first, so that the waiter and every later thread inherit it.
  if (int err = pthread_sigmask(SIG_BLOCK, &watched, nullptr))
    return systemError("watch for interruption: pthread_sigmask", err);
  deferral->ended_ = false;
  try {
    std::thread(takeSignals, watched, deferral->caught_).detach();
  } catch (const std::system_error& failure) {
    return systemError("watch for interruption: start the signal waiter", failure.code().value());
  }
  return deferral;
}

Outcome SignalDeferral::end(Outcome outcome) {
  if (ended_) return outcome;
  ended_ = true;
  // Closed before the mask opens: from here the waiter acts on what it takes.
  std::optional<int> untaken = caught_->closeAndTake();
  (void)pthread_sigmask(SIG_SETMASK, &earlierMask_, nullptr);
  if (untaken && !outcome.interruption()) return Interruption{*untaken};
  return outcome;
}

SignalDeferral::~SignalDeferral() {
  const Outcome ended = end(success());
  if (const Interruption* interrupted = ended.interruption()) endAsSignal(interrupted->signal);
}

void endAsSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(signal);
  _exit(128 + signal);  // only if the signal did not end the process
}

}  // namespace lumivarde
