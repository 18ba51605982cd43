#pragma once

// Steps of the tests that run the real stop signals' waiter in a death test:
// each runs in a process of its own and reports what it saw on standard
// error, where the death test reads it.

#include <chrono>
#include <optional>
#include <string>

#include "interruption.h"

namespace testing_support {

// Writes `line` and a line feed to standard error at once.
void say(const std::string& line);

// "SIGTERM" for SIGTERM.
std::string signalText(int number);

// The stop signals, started as the entry starts them, with the mask this
// process was given. A failure is said and ends the process with status 3.
lumivarde::StopSignals startStopSignals();

// Takes the stop signal that the waiter has handed to `deferral`, waiting up
// to `limit` for it; none when nothing came.
std::optional<lumivarde::StopSignal> takeCaught(lumivarde::Deferral& deferral,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits up to 10 s for the waiter to hand a stop signal to `deferral` and
// leaves it there, not taken, as one that came while the start was busy
// elsewhere. Nothing coming is said and ends the process with status 4.
lumivarde::StopSignal awaitCaught(lumivarde::Deferral& deferral);

// Says "outcome: " and outcomeText(outcome), then ends the process as the
// entry ends a start: as the signal of an interruption, else with status 0.
[[noreturn]] void endAsTheEntry(const lumivarde::Outcome& outcome);

}  // namespace testing_support
