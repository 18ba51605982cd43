#pragma once

// Waiting on several events at once: periodic tickers, one-shot timers and
// one-place queues filled by another thread. Timers are plain records read
// against the monotonic clock; queues share a hub (a lock and a condition
// variable) with the thread that waits on them. When several events are ready
// at one wait, one is taken at random and the rest stay ready.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "mutex.h"

namespace lumivarde {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// What a wait learns from one event: whether it can be taken now and, if not,
// when it will be (for timers).
struct Readiness {
  bool ready = false;
  std::optional<MonoTime> due;
};

// The lock and wake-up shared by the waiting thread and the threads that post
// to its queues. Queue state is read and written only under `lock`.
struct EventHub {
  Mutex lock;
  ConditionVariable wake;
};

// Where a wait reads the time and how it sleeps until an event falls due:
// the monotonic clock (monotonicClock()) everywhere in the launcher. A test
// seam: a test hands the frame pump a clock that it moves itself, so that
// the send loop's timing is checked without the scheduler.
class WaitClock {
 public:
  virtual MonoTime now() = 0;
  // Sleeps until `due` or until the hub is woken, the hub's lock let go
  // meanwhile. May return early: the wait probes again after every return.
  virtual void sleepUntil(EventHub& hub, MutexLock& held, MonoTime due)
      LUMIVARDE_REQUIRES(hub.lock) = 0;

 protected:
  ~WaitClock() = default;
};

WaitClock& monotonicClock();

// A periodic ticker on a fixed grid: ticks fall due at start + k * period
// (k >= 1). At most one tick is pending; ticks that fall due while one is
// pending are dropped, and taking a late tick does not move the grid. A
// plain record, read against the clock: it stops when its owner stops
// reading it, and holds nothing to release.
struct Ticker {
  MonoTime start;
  MonoClock::duration period;
  MonoTime next;  // the grid point of the pending or the coming tick
};

// A ticker whose first tick falls due one period after `now`.
Ticker startTicker(MonoClock::duration period, MonoTime now = MonoClock::now());
Readiness tickerReadiness(const Ticker& ticker, MonoTime now);
// Takes the pending tick; the next one is the first grid point after `now`.
void takeTick(Ticker& ticker, MonoTime now);

// A one-shot timer, likewise a plain record. Once passed it stays passed.
struct OneShotTimer {
  MonoTime at;
};

OneShotTimer armTimer(MonoClock::duration after, MonoTime now = MonoClock::now());
Readiness timerReadiness(const OneShotTimer& timer, MonoTime now);

// A one-place queue with a close signal, guarded by a hub. Any thread may
// post or close; the waiting thread takes.
template <class T>
class OnePlaceQueue {
 public:
  explicit OnePlaceQueue(std::shared_ptr<EventHub> hub) : hub_(std::move(hub)) {}

  // Puts `value` in the place and returns what was still waiting there, so a
  // new value always replaces an untaken one. Never blocks on the taker.
  std::optional<T> replace(T value) LUMIVARDE_EXCLUDES(hub_->lock) {
    std::optional<T> old;
    {
      MutexLock guard(hub_->lock);
      old = std::exchange(item_, std::move(value));
    }
    hub_->wake.notifyAll();
    return old;
  }

  // After close, a take from the empty queue reports the close.
  void close() LUMIVARDE_EXCLUDES(hub_->lock) {
    {
      MutexLock guard(hub_->lock);
      closed_ = true;
    }
    hub_->wake.notifyAll();
  }

  // Posts `value` unless the queue has been closed; false, and nothing
  // posted, when it has.
  bool postUnlessClosed(T value) LUMIVARDE_EXCLUDES(hub_->lock) {
    {
      MutexLock guard(hub_->lock);
      if (closed_) return false;
      item_ = std::move(value);
    }
    hub_->wake.notifyAll();
    return true;
  }

  // Closes the queue and hands back what was still waiting, in one step, so
  // that nothing posted before the close is missed.
  std::optional<T> closeAndTake() LUMIVARDE_EXCLUDES(hub_->lock) {
    std::optional<T> waiting;
    {
      MutexLock guard(hub_->lock);
      closed_ = true;
      waiting = std::exchange(item_, std::nullopt);
    }
    hub_->wake.notifyAll();
    return waiting;
  }

  // The waiting value, taken without waiting; none when the place is empty.
  std::optional<T> takeWaiting() LUMIVARDE_EXCLUDES(hub_->lock) {
    MutexLock guard(hub_->lock);
    return std::exchange(item_, std::nullopt);
  }

  // The hub this queue posts to, for other queues that one wait covers.
  const std::shared_ptr<EventHub>& hub() const { return hub_; }

  Readiness readiness() const LUMIVARDE_REQUIRES(hub_->lock) {
    return {item_.has_value() || closed_, std::nullopt};
  }
  // The waiting value, or nothing when the queue is closed and empty.
  std::optional<T> take() LUMIVARDE_REQUIRES(hub_->lock) { return std::exchange(item_, std::nullopt); }

  // The hub's lock, to hold around readiness() and take().
  Mutex& lock() const LUMIVARDE_RETURN_CAPABILITY(hub_->lock) { return hub_->lock; }
  // For a wait's probe and take, which run under the hub's lock.
  void assertLockHeld() const LUMIVARDE_ASSERT_CAPABILITY(hub_->lock) { hub_->lock.assertHeld(); }

 private:
  std::shared_ptr<EventHub> hub_;
  std::optional<T> item_ LUMIVARDE_GUARDED_BY(hub_->lock);
  bool closed_ LUMIVARDE_GUARDED_BY(hub_->lock) = false;
};

// Picks one index among the ready ones, each with the same chance, or
// returns N when none is ready.
template <std::size_t N>
std::size_t pickReady(const std::array<Readiness, N>& events);

std::size_t randomBelow(std::size_t n);

// Blocks until one of the events that `probe` describes is ready, then returns
// the index of one ready event, chosen at random. `probe(now)` runs under the
// hub's lock and returns the readiness of each event; the lock is still held
// while `take(index, now)` takes the chosen event, so a queue value moves out
// atomically. Both assert the lock of each queue they read: Clang's analysis
// checks a callback as a function of its own, and cannot tie the lock it
// names through its captures (`queue.hub_->lock`) to the one held here
// (`hub.lock`), nor know that two queues share one hub. An annotation on the
// callback only moves the warning to the call below, so the assertion,
// checked at run time in builds with assertions, is what states it.
// Re-reads `clock` on every wake-up, since a condition variable's timed wait
// may follow another clock.
template <std::size_t N, class Probe, class Take>
std::size_t waitAny(EventHub& hub, WaitClock& clock, Probe&& probe, Take&& take)
    LUMIVARDE_EXCLUDES(hub.lock) {
  MutexLock guard(hub.lock);
  for (;;) {
    const MonoTime now = clock.now();
    const std::array<Readiness, N> events = probe(now);
    const std::size_t chosen = pickReady(events);
    if (chosen < N) {
      take(chosen, now);
      return chosen;
    }
    std::optional<MonoTime> earliest;
    for (const Readiness& event : events)
      if (event.due && (!earliest || *event.due < *earliest)) earliest = event.due;
    if (earliest)
      clock.sleepUntil(hub, guard, *earliest);
    else
      hub.wake.wait(guard);
  }
}

template <std::size_t N, class Probe, class Take>
std::size_t waitAny(EventHub& hub, Probe&& probe, Take&& take) LUMIVARDE_EXCLUDES(hub.lock) {
  return waitAny<N>(hub, monotonicClock(), std::forward<Probe>(probe), std::forward<Take>(take));
}

template <std::size_t N>
std::size_t pickReady(const std::array<Readiness, N>& events) {
  std::array<std::size_t, N> ready{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (events[i].ready) ready[count++] = i;
  if (count == 0) return N;
  return count == 1 ? ready[0] : ready[randomBelow(count)];
}

}  // namespace lumivarde
