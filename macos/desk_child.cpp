#include "desk_child.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include "child_process.h"
#include "platform.h"

namespace lumivarde {

void signalChild(DeskChild& child, int signal) {
  std::lock_guard<std::mutex> guard(child.lock);
  if (!child.reaped) (void)kill(child.pid, signal);
}

Status startExitWaiter(std::shared_ptr<DeskChild> child, std::shared_ptr<ExitQueue> exits) {
  auto exitWaiter = [child, exits]() {
    Status result;
    if (Status watchFailed = waitForExitKeepingZombie(child->pid); !watchFailed.ok()) {
      // Without a watch the only way to learn of the exit is to reap, which
      // must not block while holding the lock that signalling needs.
      result = reapChild(child->pid);
      std::lock_guard<std::mutex> guard(child->lock);
      child->reaped = true;
    } else {
      std::lock_guard<std::mutex> guard(child->lock);
      result = reapChild(child->pid);
      child->reaped = true;
    }
    (void)exits->replace(std::move(result));
  };
  try {
    std::thread(std::move(exitWaiter)).detach();
  } catch (const std::system_error& failure) {
    return systemError("start the exit waiter", failure.code().value());
  }
  return success();
}

}  // namespace lumivarde
