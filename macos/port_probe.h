#pragma once

#include "error.h"

namespace lumivarde {

// Opens a listener on 127.0.0.1:<port> (with address reuse) and closes it
// again at once. A failure means the port is taken; it carries the system's
// reason, which callers may drop.
Status tryListeningOn(int port);

}  // namespace lumivarde
