#include "start_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace lumivarde {

void openMissingStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, and every lower one is open by now.
    // Not close-on-exec: these are the launcher's standard streams.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return;  // nothing left to report it on
    if (opened != fd) {
      const UniqueFd stray(opened);  // cannot happen; never keep it if it does
      return;
    }
  }
}

void resetInheritedChildSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(SIGCHLD, &action, nullptr);
}

}  // namespace lumivarde
