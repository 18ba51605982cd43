#pragma once

// What differs between Linux and macOS for the tests: one definition per
// system, in test_platform_linux.cpp or test_platform_mac.cpp, chosen by the
// build.

#include <spawn.h>

#include <optional>
#include <string>

namespace testing_support {

// Keeps every descriptor above 2 out of a child started with `actions`, by a
// file action or by a spawn flag added to `flags`. Returns 0 or the error
// number of the failed call.
int keepOtherDescriptorsFromChild(posix_spawn_file_actions_t& actions, short& flags);

// Whether a process can read its own signal state from /proc/self/status.
bool canReadProcStatus();

// Whether /usr/bin/prlimit can limit a program's address space and the limit
// is enforced.
bool canLimitAddressSpace();

// Why the tests cannot build sandboxes here at all (they need Linux
// namespaces); nothing when they might.
std::optional<std::string> sandboxesImpossibleReason();

}  // namespace testing_support
