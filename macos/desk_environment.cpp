#include "desk_environment.h"

#include "environment.h"

namespace lumivarde {
namespace {

std::string inheritedPath(const std::vector<std::string>& inherited) {
  // The last PATH entry is the one a process start would keep.
  for (auto it = inherited.rbegin(); it != inherited.rend(); ++it)
    if (it->starts_with("PATH=")) return it->substr(5);
  return {};
}

}  // namespace

std::vector<std::string> deskEnvironment(const std::vector<std::string>& inherited, int port,
                                         const std::string& instanceToken,
                                         const std::string& launcherPath) {
  // Homebrew and the system folders around the user's own PATH, so that the
  // desk finds tools wherever the Finder started us from.
  std::vector<std::string> entries = inherited;
  entries.push_back("PATH=/opt/homebrew/bin:/usr/local/bin:" + inheritedPath(inherited) +
                    ":/usr/bin:/bin:/usr/sbin:/sbin");
  entries.push_back("LUMIVARDE_PORT=" + std::to_string(port));
  entries.push_back("LUMIVARDE_DESKTOP_INSTANCE=" + instanceToken);
  entries.push_back("LUMIVARDE_MAC_LAUNCHER=" + launcherPath);
  return dedupEnvironment(entries);
}

}  // namespace lumivarde
