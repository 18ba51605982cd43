#pragma once

// The address the desk serves on this machine.

#include <string>

namespace lumivarde {

// "http://127.0.0.1:<port>", no trailing slash.
std::string deskURLFor(int port);

}  // namespace lumivarde
