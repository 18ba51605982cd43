#pragma once

// The sections of the benchmark, each printing its measures.

namespace bench {

// Drain, time to READY, CPU at 30 fps, the 30 Hz grid, peak memory.
void printNdiFigures();
// --version, a normal start that attaches, --verify.
void printStartFigures();

}  // namespace bench
