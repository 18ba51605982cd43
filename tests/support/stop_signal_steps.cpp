#include "stop_signal_steps.h"

#include <unistd.h>

#include "error_assertions.h"
#include "events.h"
#include "platform.h"

namespace testing_support {

using lumivarde::StopSignal;

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!write(STDERR_FILENO, text.data(), text.size());
}

lumivarde::StopSignals startStopSignals() {
  lumivarde::Result<lumivarde::StopSignals> stops =
      lumivarde::StopSignals::start(lumivarde::GivenSignalMask::readAtEntry());
  if (!stops.ok()) {
    say("start the stop signals: " + stops.error().message);
    _exit(3);
  }
  return std::move(*stops);
}

StopSignal takeCaught(lumivarde::Deferral& deferral) {
  lumivarde::InterruptQueue& caught = deferral.caught();
  StopSignal signal{};
  const std::size_t taken = lumivarde::waitAny(*caught.hub(), lumivarde::WaitSeams{},
                                               {lumivarde::valueOf(caught, signal),
                                                lumivarde::timerOf(lumivarde::armTimer(std::chrono::seconds(10)))});
  if (taken != 0) {
    say("nothing caught in 10 s");
    _exit(4);
  }
  return signal;
}

StopSignal awaitCaught(lumivarde::Deferral& deferral) {
  const StopSignal caught = takeCaught(deferral);
  (void)deferral.caught().replace(caught);
  return caught;
}

void endAsTheEntry(const lumivarde::Outcome& outcome) {
  say("outcome: " + outcomeText(outcome));
  if (const lumivarde::Interruption* interrupted = outcome.interruption()) lumivarde::endAsSignal(interrupted->signal);
  _exit(0);
}

}  // namespace testing_support
