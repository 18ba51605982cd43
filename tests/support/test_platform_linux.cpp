#include "test_platform.h"

namespace testing_support {

int keepOtherDescriptorsFromChild(posix_spawn_file_actions_t& actions, short&) {
  return posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

bool canReadProcStatus() { return true; }

bool canLimitAddressSpace() { return true; }

std::optional<std::string> sandboxesImpossibleReason() { return std::nullopt; }

}  // namespace testing_support
