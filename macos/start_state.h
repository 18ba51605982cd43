#pragma once

// What the launcher mends in the state it inherits from whoever started it,
// before anything else runs.

namespace lumivarde {

// Makes sure descriptors 0, 1 and 2 are open, putting the null device where
// one is closed, so that no file the launcher opens later can take one of
// those numbers and be mistaken for a standard stream.
void openMissingStandardDescriptors();

// Sets SIGCHLD back to its default: a parent that left it ignored would have
// the kernel reap the launcher's children before the launcher can wait for
// them.
void resetInheritedChildSignal();

}  // namespace lumivarde
