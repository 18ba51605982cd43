#pragma once

// The desk window: the local desk shown in Google Chrome's app mode, else
// through the system opener.

#include <string>
#include <vector>

#include "child_process.h"
#include "error.h"

namespace lumivarde {

// Opens the desk window for `url` with chromeCandidates() and /usr/bin/open,
// each started with `mask`, the one the launcher was given. Success once
// Chrome has started or the opener has exited with status 0; otherwise the
// opener's failure, unchanged.
Status openDesk(const std::string& url, const GivenSignalMask& mask);

// openDesk with other Chrome candidates and opener, for tests.
// Each candidate that is a regular file after following links is started as
// {candidate, "--app=" + url} with null standard streams, the launcher's
// environment and working folder; the first that starts is released at once,
// never waited for. When none starts, `opener` runs as {opener, url} to its
// end: "exit status N", "signal: NAME" or "start <opener>: <reason>" on
// failure.
Status openDeskWith(const std::vector<std::string>& chromeCandidates, const std::string& opener,
                    const std::string& url, const GivenSignalMask& mask);

// "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome", then the
// same path under the home folder when HOME is set and not empty. Never
// de-duplicated: a home of "/" lists the first path twice.
std::vector<std::string> chromeCandidates();

}  // namespace lumivarde
