#pragma once

// Environment lists as a child receives them: "KEY=value" entries.

#include <string>
#include <vector>

namespace lumivarde {

// Keeps only the last entry of each key, in the order of those last entries.
std::vector<std::string> dedupEnvironment(const std::vector<std::string>& entries);

// The launcher's own environment, in order.
std::vector<std::string> currentEnvironment();

}  // namespace lumivarde
