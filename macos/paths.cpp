#include "paths.h"

#include <cstdlib>
#include <vector>

namespace lumivarde {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return {};
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) result += '/';
    result += parts[i];
  }
  return result.empty() ? "." : result;
}

std::string joinPath(std::initializer_list<std::string_view> components) {
  std::string joined;
  for (std::string_view component : components) {
    if (component.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return cleanPath(joined);
}

std::string parentPath(std::string_view path) {
  // Drop the last element first, then clean what is left.
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::optional<std::string> homeFolder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return std::string(home);
}

std::string temporaryFolder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

}  // namespace lumivarde
