#pragma once

#include <string>

#include "error.h"

namespace lumivarde {

// 32 lower-case hex digits from 16 bytes of the system's secure random source,
// or that source's failure.
Result<std::string> makeInstanceToken();

}  // namespace lumivarde
