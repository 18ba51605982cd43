#pragma once

// Waiting on several events at once, as the supervision's poll, its stop in
// verification and the frame pump's send loop do. A loop lists its events in
// its own order (a tick of a ticker, a one-shot timer passing, a value posted
// to a one-place queue or its close) and waitAny returns the index of the one
// it took; the loop then switches on it. When several are ready, one is taken
// at random and the rest stay ready for the next wait.

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "mutex.h"

namespace lumivarde {

using MonoClock = std::chrono::steady_clock;
using MonoTime = MonoClock::time_point;

// The lock and wake-up shared by the waiting thread and the threads that post
// to its queues.
struct EventHub {
  Mutex lock;
  ConditionVariable wake;
};

// Where a wait reads the time and how it sleeps until an event falls due:
// the monotonic clock (monotonicClock()) everywhere in the launcher. A test
// seam: a test hands in a clock that it moves itself, so that the send
// loop's and the supervision's timing is checked without the scheduler.
class WaitClock {
 public:
  virtual MonoTime now() = 0;
  // Sleeps until `due` or until the hub is woken, the hub's lock let go
  // meanwhile. May return early: the wait looks again after every return.
  virtual void sleepUntil(EventHub& hub, MutexLock& held, MonoTime due)
      LUMIVARDE_REQUIRES(hub.lock) = 0;

 protected:
  ~WaitClock() = default;
};

WaitClock& monotonicClock();

// Which of several ready events a wait takes: one at random, each with the
// same chance. A test seam: a test fixes the choice, so that each order of a
// tie is one exact case.
class ReadyChoice {
 public:
  // An index below `readyCount` (at least 2).
  virtual std::size_t pick(std::size_t readyCount) = 0;

 protected:
  ~ReadyChoice() = default;
};

ReadyChoice& randomChoice();

// How a wait reads the time and picks among ready events: the monotonic
// clock and a fair random choice, unless a test hands in its own.
struct WaitSeams {
  WaitClock& clock = monotonicClock();
  ReadyChoice& choice = randomChoice();
};

// A periodic ticker on a fixed grid: ticks fall due at start + k * period
// (k >= 1). At most one tick is pending; ticks that fall due while one is
// pending are dropped, and taking a late tick does not move the grid. A
// plain record, read by the waits against their clock: it holds nothing to
// release.
struct Ticker {
  MonoTime start;
  MonoClock::duration period;
  MonoTime next;  // the grid point of the pending or the coming tick
};

// A ticker whose first tick falls due one period after `now`.
Ticker startTicker(MonoClock::duration period, MonoTime now = MonoClock::now());

// A one-shot timer, likewise a plain record. Once passed it stays passed.
struct OneShotTimer {
  MonoTime at;
};

OneShotTimer armTimer(MonoClock::duration after, MonoTime now = MonoClock::now());

template <class T>
class OnePlaceQueue;

// One event that a wait looks at, made by tickOf, timerOf, valueOf or
// closeOf below. It refers to the ticker, the queue and the place that it
// names, and copies a timer.
class WaitEvent {
 private:
  friend WaitEvent tickOf(Ticker& ticker);
  friend WaitEvent timerOf(OneShotTimer timer);
  template <class T>
  friend WaitEvent valueOf(OnePlaceQueue<T>& queue, T& into);
  template <class T>
  friend WaitEvent closeOf(OnePlaceQueue<T>& queue);
  friend std::size_t waitAny(EventHub& hub, const WaitSeams& seams, std::initializer_list<WaitEvent> events);

  WaitEvent() = default;

  // Run by the wait with the hub's lock held.
  bool readyAt(MonoTime now) const;
  std::optional<MonoTime> due() const;  // for a tick or a timer
  void take(MonoTime now) const;

  Ticker* ticker_ = nullptr;         // a tick of this ticker, or
  std::optional<MonoTime> passing_;  // this time having passed, or
  // an event of a queue that posts to `hub_`, read and taken through the
  // queue's own functions.
  const EventHub* hub_ = nullptr;
  void* queue_ = nullptr;
  void* into_ = nullptr;
  bool (*ready_)(const void* queue) = nullptr;
  void (*take_)(void* queue, void* into) = nullptr;
};

// A one-place queue with a close signal, guarded by its hub. Any thread may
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

  // After close, a wait on the empty queue sees the close.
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

  // The hub this queue posts to, for other queues that one wait covers.
  const std::shared_ptr<EventHub>& hub() const { return hub_; }

 private:
  template <class U>
  friend WaitEvent valueOf(OnePlaceQueue<U>& queue, U& into);
  template <class U>
  friend WaitEvent closeOf(OnePlaceQueue<U>& queue);

  // What a wait runs with the hub's lock held. Clang's analysis cannot tie
  // the lock the wait holds (`hub.lock`) to the one this queue names
  // (`hub_->lock`): the assertion states it, checked at run time in builds
  // with assertions, after waitAny has checked that the hubs are one.
  static bool holdsValue(const void* queue) {
    const auto& self = *static_cast<const OnePlaceQueue*>(queue);
    self.hub_->lock.assertHeld();
    return self.item_.has_value();
  }
  static bool closedAndEmpty(const void* queue) {
    const auto& self = *static_cast<const OnePlaceQueue*>(queue);
    self.hub_->lock.assertHeld();
    return self.closed_ && !self.item_.has_value();
  }
  static void moveValueInto(void* queue, void* into) {
    auto& self = *static_cast<OnePlaceQueue*>(queue);
    self.hub_->lock.assertHeld();
    *static_cast<T*>(into) = std::move(*self.item_);
    self.item_.reset();
  }

  std::shared_ptr<EventHub> hub_;
  std::optional<T> item_ LUMIVARDE_GUARDED_BY(hub_->lock);
  bool closed_ LUMIVARDE_GUARDED_BY(hub_->lock) = false;
};

// The next tick of `ticker`; taking it moves the ticker on.
WaitEvent tickOf(Ticker& ticker);

// `timer` having passed.
WaitEvent timerOf(OneShotTimer timer);

// A value posted to `queue`; taking it moves the value into `into`, under
// the hub's lock. A closed, empty queue is not this event.
template <class T>
WaitEvent valueOf(OnePlaceQueue<T>& queue, T& into) {
  WaitEvent event;
  event.hub_ = queue.hub_.get();
  event.queue_ = &queue;
  event.into_ = &into;
  event.ready_ = &OnePlaceQueue<T>::holdsValue;
  event.take_ = &OnePlaceQueue<T>::moveValueInto;
  return event;
}

// `queue` closed, and empty. It stays so: taking it changes nothing.
template <class T>
WaitEvent closeOf(OnePlaceQueue<T>& queue) {
  WaitEvent event;
  event.hub_ = queue.hub_.get();
  event.queue_ = &queue;
  event.ready_ = &OnePlaceQueue<T>::closedAndEmpty;
  return event;
}

// Blocks until one of `events` is ready and takes it: one chosen among the
// ready ones by `seams.choice`, taken while the hub's lock is held, so that a
// queue's value moves into its place in the same step as the choice.
// Returns its index in `events`; the others stay as they were. Every queue
// among `events` posts to `hub` (else the process aborts). Re-reads the
// clock after every wake-up, since a condition variable's timed wait may
// follow another clock.
std::size_t waitAny(EventHub& hub, const WaitSeams& seams, std::initializer_list<WaitEvent> events)
    LUMIVARDE_EXCLUDES(hub.lock);

}  // namespace lumivarde
