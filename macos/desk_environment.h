#pragma once

#include <string>
#include <vector>

namespace lumivarde {

// The desk's environment: `inherited` with PATH, LUMIVARDE_PORT,
// LUMIVARDE_DESKTOP_INSTANCE and LUMIVARDE_MAC_LAUNCHER appended, then only
// the last entry of each key kept, in the order of those last entries.
std::vector<std::string> deskEnvironment(const std::vector<std::string>& inherited, int port,
                                         const std::string& instanceToken,
                                         const std::string& launcherPath);

}  // namespace lumivarde
