#include "environment.h"

#include <string_view>
#include <unordered_set>

extern char** environ;

namespace lumivarde {

std::vector<std::string> dedupEnvironment(const std::vector<std::string>& entries) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    std::string_view entry = *it;
    const auto eq = entry.find('=');
    if (seen.insert(entry.substr(0, eq)).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) result.emplace_back(*entry);
  return result;
}

}  // namespace lumivarde
