#pragma once

#include "error.h"

namespace lumivarde {

// Whether a listener can be opened on 127.0.0.1:<port> (with address reuse);
// the listener is closed again at once. The failure carries the system's
// reason, which callers may drop.
Status checkPortFree(int port);

}  // namespace lumivarde
