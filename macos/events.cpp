#include "events.h"

#include <cstdint>
#include <random>

#include "error.h"

namespace lumivarde {

Ticker startTicker(MonoClock::duration period, MonoTime now) {
  return Ticker{now, period, now + period};
}

OneShotTimer armTimer(MonoClock::duration after, MonoTime now) {
  return OneShotTimer{now + after};
}

WaitEvent tickOf(Ticker& ticker) {
  WaitEvent event;
  event.ticker_ = &ticker;
  return event;
}

WaitEvent timerOf(OneShotTimer timer) {
  WaitEvent event;
  event.passing_ = timer.at;
  return event;
}

bool WaitEvent::readyAt(MonoTime now) const {
  if (ticker_) return now >= ticker_->next;
  if (passing_) return now >= *passing_;
  return ready_(queue_);
}

std::optional<MonoTime> WaitEvent::due() const {
  if (ticker_) return ticker_->next;
  return passing_;
}

void WaitEvent::take(MonoTime now) const {
  if (ticker_) {
    // Dropped ticks are not made up: skip to the first grid point still ahead.
    const auto behind = (now - ticker_->start) / ticker_->period;  // whole periods since start
    ticker_->next = ticker_->start + (behind + 1) * ticker_->period;
  } else if (take_) {
    take_(queue_, into_);
  }
}

std::size_t waitAny(EventHub& hub, const WaitSeams& seams, std::initializer_list<WaitEvent> events) {
  for (const WaitEvent& event : events)
    if (event.queue_ && event.hub_ != &hub) abortOnMisuse("waitAny: a queue that posts to another hub");
  MutexLock guard(hub.lock);
  for (;;) {
    const MonoTime now = seams.clock.now();
    std::size_t readyCount = 0;
    std::optional<MonoTime> earliest;
    for (const WaitEvent& event : events) {
      if (event.readyAt(now)) ++readyCount;
      const std::optional<MonoTime> due = event.due();
      if (due && (!earliest || *due < *earliest)) earliest = due;
    }
    if (readyCount > 0) {
      std::size_t place = readyCount == 1 ? 0 : seams.choice.pick(readyCount);
      std::size_t index = 0;
      for (const WaitEvent& event : events) {
        if (event.readyAt(now) && place-- == 0) {
          event.take(now);
          return index;
        }
        ++index;
      }
    }
    if (earliest)
      seams.clock.sleepUntil(hub, guard, *earliest);
    else
      hub.wake.wait(guard);
  }
}

namespace {

class MonotonicClock final : public WaitClock {
 public:
  MonoTime now() override { return MonoClock::now(); }
  void sleepUntil(EventHub& hub, MutexLock& held, MonoTime due) override
      LUMIVARDE_REQUIRES(hub.lock) {
    hub.wake.waitUntil(held, due);
  }
};

class RandomChoice final : public ReadyChoice {
 public:
  std::size_t pick(std::size_t readyCount) override {
    // Fairness among ready events needs no secrecy; a per-thread generator
    // seeded once is enough.
    thread_local std::minstd_rand generator(static_cast<std::minstd_rand::result_type>(
        MonoClock::now().time_since_epoch().count() ^
        reinterpret_cast<std::uintptr_t>(&generator)));
    return std::uniform_int_distribution<std::size_t>(0, readyCount - 1)(generator);
  }
};

}  // namespace

WaitClock& monotonicClock() {
  static MonotonicClock clock;
  return clock;
}

ReadyChoice& randomChoice() {
  static RandomChoice choice;
  return choice;
}

}  // namespace lumivarde
