#pragma once

// A clock that a test moves, for waits whose timing is the point: it stands
// still while the code under test works and jumps to the next due time when a
// wait would sleep, so every event happens at an exact time whatever the
// machine is doing. It belongs to the waiting thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "events.h"

namespace testing_support {

class SteppedClock final : public lumivarde::WaitClock {
 public:
  lumivarde::MonoTime now() override { return now_; }

  void sleepUntil(lumivarde::EventHub& hub, lumivarde::MutexLock& held, lumivarde::MonoTime due) override
      LUMIVARDE_REQUIRES(hub.lock) {
    if (!stopped_ && stopAt_ && due >= *stopAt_) {
      now_ = std::max(now_, *std::exchange(stopAt_, std::nullopt));
      stopped_ = true;
      std::exchange(then_, nullptr)();
      return;  // the wait looks again before it sleeps
    }
    if (!stopped_) {
      now_ = std::max(now_, due);
      return;
    }
    // Only a bound on a wait that nothing wakes: what the test waits for
    // comes from another thread at once. Past it the clock moves on, so that
    // the test ends and shows what happened instead.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    hub.wake.waitUntil(held, bound);
    if (std::chrono::steady_clock::now() >= bound) {
      ADD_FAILURE() << "nothing woke the wait in 20 s at the stepped time " << sinceStart().count() << " ms";
      stopped_ = false;
      now_ = std::max(now_, due);
    }
  }

  // Time that the code under test spends, such as a slow probe or send.
  void advance(std::chrono::nanoseconds by) { now_ += by; }

  // From here the clock stands still, and a sleep lets the hub's lock go
  // until the hub is woken: what comes next comes from another thread.
  void stop() { stopped_ = true; }

  // When a sleep would reach `at` (from the start), the clock moves to `at`
  // and stops there, then runs `then`, with the hub's lock held, so it must
  // not post to that hub itself: for what another thread does at an exact
  // time, such as a child that exits.
  void stopAt(std::chrono::nanoseconds at, std::function<void()> then) {
    stopAt_ = lumivarde::MonoTime{} + at;
    then_ = std::move(then);
  }

  std::chrono::milliseconds sinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - lumivarde::MonoTime{});
  }

 private:
  lumivarde::MonoTime now_{};
  bool stopped_ = false;
  std::optional<lumivarde::MonoTime> stopAt_;
  std::function<void()> then_;
};

}  // namespace testing_support
