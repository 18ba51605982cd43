#pragma once

// The system's cryptographically secure random source.

#include <cstddef>

#include "error.h"

namespace lumivarde {

// Fills `bytes` from the system's cryptographically secure random source
// (at most 256 bytes a call), or fails with that source's reason.
Status fillWithSecureRandom(void* bytes, std::size_t count);

}  // namespace lumivarde
