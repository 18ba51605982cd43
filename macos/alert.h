#pragma once

#include <string>

namespace lumivarde {

// The AppleScript that shows its first run argument in a critical alert.
extern const char* const alertScript;

// Shows `message` in the failure alert through /usr/bin/osascript and returns
// once the user has dismissed it. Whether the runner starts or how it ends
// changes nothing, so nothing is returned.
void showAlert(const std::string& message);

}  // namespace lumivarde
