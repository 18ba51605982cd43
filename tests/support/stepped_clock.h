#pragma once

// A clock that a test moves, for waits whose timing is the point: it stands
// still while the code under test works and jumps to the next due time when a
// wait would sleep, so every event happens at an exact time whatever the
// machine is doing. It belongs to the waiting thread.

#include <algorithm>
#include <chrono>

#include "events.h"

namespace testing_support {

class SteppedClock final : public lumivarde::WaitClock {
 public:
  lumivarde::MonoTime now() override { return now_; }
  void sleepUntil(lumivarde::EventHub& hub, lumivarde::MutexLock& held, lumivarde::MonoTime due) override
      LUMIVARDE_REQUIRES(hub.lock) {
    if (stopped_)
      hub.wake.wait(held);
    else
      now_ = std::max(now_, due);
  }

  // Time that the code under test spends, such as a slow probe or send.
  void advance(std::chrono::nanoseconds by) { now_ += by; }
  // From here the clock stands still, and a sleep lasts until the hub is
  // woken, its lock let go meanwhile: what comes next comes from another
  // thread.
  void stop() { stopped_ = true; }

  std::chrono::milliseconds sinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - lumivarde::MonoTime{});
  }

 private:
  lumivarde::MonoTime now_{};
  bool stopped_ = false;
};

}  // namespace testing_support
