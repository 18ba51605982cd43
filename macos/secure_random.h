#pragma once

#include <cstddef>

#include "error.h"

namespace lumivarde {

// Fills `count` bytes from the system's cryptographically secure random
// source (at most 256 bytes a call).
Status fillWithSecureRandom(void* bytes, std::size_t count);

}  // namespace lumivarde
