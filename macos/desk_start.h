#pragma once

#include <string>

#include "interruption.h"
#include "start_kind.h"

namespace lumivarde {

// Makes sure a desk of this version serves 127.0.0.1:<port> and, in a normal
// start, opens its window: attaches to a desk that already answers, or starts
// the bundled one (found from `launcherPath`) and supervises its start. In
// verification the started desk is confirmed and stopped again, and any desk
// already answering is a failure. SIGTERM, SIGINT and SIGHUP are deferred
// from before the log is opened until it has been closed (and, in
// verification, removed).
Outcome launch(const std::string& launcherPath, int port, StartKind kind);

}  // namespace lumivarde
