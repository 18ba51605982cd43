#include "test_platform.h"

namespace testing_support {

// No close-from file action here; the flag closes every descriptor the file
// actions do not name.
int keepOtherDescriptorsFromChild(posix_spawn_file_actions_t&, short& flags) {
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

bool canReadProcStatus() { return false; }

// The system has no prlimit, and does not enforce an address-space limit.
bool canLimitAddressSpace() { return false; }

std::optional<std::string> sandboxesImpossibleReason() { return "sandboxes need Linux namespaces"; }

}  // namespace testing_support
