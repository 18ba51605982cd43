#include "desk_address.h"

namespace lumivarde {

std::string deskURLFor(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace lumivarde
