#include "alert.h"

#include "child_process.h"

namespace lumivarde {

const char* const alertScript =
    "on run arguments\n"
    "display alert \"Lumivarde\" message (item 1 of arguments) as critical\n"
    "end run";

void showAlert(const std::string& message) {
  // The message travels as a run argument, never as script text, so it needs
  // no quoting.
  ChildSpec child;
  child.program = "/usr/bin/osascript";
  child.args = {child.program, "-e", alertScript, message};
  (void)runToCompletion(child);
}

}  // namespace lumivarde
