#pragma once

// Steps of the tests that run the real stop signals' waiter in a death test:
// each runs in a process of its own and reports what it saw on standard
// error, where the death test reads it.

#include <string>

#include "interruption.h"

namespace testing_support {

// Writes `line` and a line feed to standard error at once.
void say(const std::string& line);

// The stop signals, started as the entry starts them, with the mask this
// process was given. A failure is said and ends the process with status 3.
lumivarde::StopSignals startStopSignals();

// Takes the stop signal that the waiter has handed to `deferral`, waiting up
// to 10 s for it. Nothing coming is said and ends the process with status 4.
lumivarde::StopSignal takeCaught(lumivarde::Deferral& deferral);

// As takeCaught, but leaves the signal in `deferral`, not taken, as one that
// came while the start was busy elsewhere.
lumivarde::StopSignal awaitCaught(lumivarde::Deferral& deferral);

// Says "outcome: " and outcomeText(outcome), then ends the process as the
// entry ends a start: as the signal of an interruption, else with status 0.
[[noreturn]] void endAsTheEntry(const lumivarde::Outcome& outcome);

}  // namespace testing_support
