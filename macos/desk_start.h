#pragma once

#include <chrono>
#include <string>

#include "interruption.h"
#include "start_kind.h"
#include "unique_fd.h"

namespace lumivarde {

// Makes sure a desk of this version serves 127.0.0.1:<port> and, in a normal
// start, opens its window: attaches to a desk that already answers, or starts
// the bundled one (found from `launcherPath`) and supervises its start. In
// verification the started desk is confirmed and stopped again, and any desk
// already answering is a failure. Starts on the same port by the same user
// take turns (lockStartsOn); SIGTERM, SIGINT and SIGHUP are deferred from
// before the log is opened until it has been closed (and, in verification,
// removed).
Outcome launch(const std::string& launcherPath, int port, StartKind kind);

// How long a start waits for another start on its port: that start's
// deadline, and a margin for its last probe and its clean-up.
inline constexpr std::chrono::milliseconds startLockPatience{15000};

// Takes the lock that starts on `port` by this user share: an exclusive
// flock on "lumivarde-<uid>-<port>.lock" in TMPDIR (else /tmp), opened
// without following a link, mode 0600, close-on-exec so that no child holds
// it; the kernel releases it when the launcher ends, however it ends. Waits
// up to `patience` for another start to release it. Returns an invalid
// descriptor when the lock cannot be had for whatever reason: a start then
// goes on without it.
UniqueFd lockStartsOn(int port, std::chrono::milliseconds patience = startLockPatience);

}  // namespace lumivarde
