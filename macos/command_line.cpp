#include "command_line.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace lumivarde {

Mode chooseMode(const std::vector<std::string_view>& args) {
  if (args.size() == 1 && args[0] == "--version") return Mode::version;
  if (args.size() == 3 && args[0] == "--ndi") return Mode::ndiSender;
  if (args.size() == 2 && args[0] == "--verify") return Mode::verification;
  return Mode::normalStart;
}

std::optional<int> parseVerificationPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Any value above the range fails, inside the 64-bit range or beyond it, so
  // the digits can stop counting there and never wrap.
  std::uint32_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<std::uint32_t>(c - '0');
    if (magnitude > 65535) return std::nullopt;
  }
  if (negative || magnitude < 1024) return std::nullopt;
  return static_cast<int>(magnitude);
}

Result<std::string> launcherPathFrom(const std::string& startPath,
                                     const Result<std::string>& startDirectory) {
  if (startPath.empty()) return Error{"cannot find executable path"};
  if (startPath.front() == '/') return startPath;
  if (!startDirectory.ok()) return startDirectory.error();
  std::string_view relative = startPath;
  if (relative.size() > 2 && relative.starts_with("./")) relative.remove_prefix(2);
  return startDirectory.value() + "/" + std::string(relative);
}

Result<std::string> currentDirectory() {
  std::vector<char> buffer(PATH_MAX + 1);
  for (;;) {
    if (getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) {
      const int err = errno;
      return systemError("getcwd", err);
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace lumivarde
