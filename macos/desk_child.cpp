#include "desk_child.h"

#include <signal.h>

#include <system_error>
#include <thread>

#include "child_process.h"
#include "platform.h"

namespace lumivarde {

void DeskChild::signal(int signal) {
  MutexLock guard(lock_);
  if (!reaped_) (void)kill(pid_, signal);
}

Status DeskChild::reapExited() {
  MutexLock guard(lock_);
  Status result = reapChild(pid_);
  reaped_ = true;
  return result;
}

Status DeskChild::reapWhenExited() {
  // Blocks until the exit, so it must not hold the lock that signalling needs.
  Status result = reapChild(pid_);
  MutexLock guard(lock_);
  reaped_ = true;
  return result;
}

Status startExitWaiter(std::shared_ptr<DeskChild> child, std::shared_ptr<ExitQueue> exits) {
  auto exitWaiter = [child, exits]() {
    // Without a watch the only way to learn of the exit is to reap.
    const bool watched = waitForExitKeepingZombie(child->pid()).ok();
    (void)exits->replace(watched ? child->reapExited() : child->reapWhenExited());
  };
  try {
    std::thread(std::move(exitWaiter)).detach();
  } catch (const std::system_error& failure) {
    return systemError("start the exit waiter", failure.code().value());
  }
  return success();
}

}  // namespace lumivarde
