#include "desk_window.h"

#include <sys/stat.h>

#include "child_process.h"
#include "paths.h"

namespace lumivarde {
namespace {

const char* const systemOpener = "/usr/bin/open";

// A folder, device or pipe is no Chrome; execute permission is left for the
// start itself to judge.
bool isRegularFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

}  // namespace

std::vector<std::string> chromeCandidates() {
  std::vector<std::string> candidates{"/Applications/Google Chrome.app/Contents/MacOS/Google Chrome"};
  if (std::optional<std::string> home = homeFolder())
    candidates.push_back(
        joinPath({*home, "Applications", "Google Chrome.app", "Contents", "MacOS", "Google Chrome"}));
  return candidates;
}

Status openDeskWith(const std::vector<std::string>& chromeCandidates, const std::string& opener,
                    const std::string& url, const GivenSignalMask& mask) {
  for (const std::string& candidate : chromeCandidates) {
    if (!isRegularFile(candidate)) continue;
    ChildSpec chrome;
    chrome.program = candidate;
    chrome.args = {candidate, "--app=" + url};
    // Chrome outlives the launcher and is nobody's to reap: let go at once.
    if (Result<ChildProcess> started = spawnChild(chrome, mask); started.ok()) {
      started->release();
      return success();
    }
  }
  ChildSpec open;
  open.program = opener;
  open.args = {opener, url};
  return runToCompletion(open, mask);
}

Status openDesk(const std::string& url, const GivenSignalMask& mask) {
  return openDeskWith(chromeCandidates(), systemOpener, url, mask);
}

}  // namespace lumivarde
