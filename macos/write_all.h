#pragma once

#include <string_view>

#include "error.h"

namespace lumivarde {

// Writes all of `bytes` to `fd`, as many writes as that takes, going on
// after an interrupted write; fails on the first write that fails or writes
// nothing.
Status writeAll(int fd, std::string_view bytes);

}  // namespace lumivarde
