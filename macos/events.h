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
#include <tuple>
#include <type_traits>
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
// seam: a test hands in a clock that it moves itself, so that the send
// loop's and the supervision's timing is checked without the scheduler.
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
  // Whether a value waits, whatever the close.
  bool holdsValue() const LUMIVARDE_REQUIRES(hub_->lock) { return item_.has_value(); }
  // The waiting value, or nothing when the queue is closed and empty.
  std::optional<T> take() LUMIVARDE_REQUIRES(hub_->lock) { return std::exchange(item_, std::nullopt); }

  // The hub's lock, to hold around readiness() and take().
  Mutex& lock() const LUMIVARDE_RETURN_CAPABILITY(hub_->lock) { return hub_->lock; }
  // For a wait's events, which read and take the queue under the hub's lock.
  void assertLockHeld() const LUMIVARDE_ASSERT_CAPABILITY(hub_->lock) { hub_->lock.assertHeld(); }

 private:
  std::shared_ptr<EventHub> hub_;
  std::optional<T> item_ LUMIVARDE_GUARDED_BY(hub_->lock);
  bool closed_ LUMIVARDE_GUARDED_BY(hub_->lock) = false;
};

// Which of several ready events a wait takes: one at random, each with the
// same chance. A test seam: a test fixes the choice, so that each order of a
// tie is one exact case.
class ReadyChoice {
 public:
  // An index below `readyCount` (at least 1).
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

// The events a wait can take. Each knows how to read its readiness and take
// itself while the hub's lock is held, and runs its handler once the lock is
// let go. A queue's event asserts that lock itself: Clang's analysis cannot
// tie the lock held by the wait (`hub.lock`) to the one a queue names
// (`hub_->lock`), nor know that the queues of one wait share a hub, so the
// assertion, checked at run time in builds with assertions, states it.

// A tick of `ticker`; `handler()`.
template <class Handler>
class TickEvent {
 public:
  TickEvent(Ticker& ticker, Handler handler) : ticker_(ticker), handler_(std::move(handler)) {}
  Readiness readiness(MonoTime now) const { return tickerReadiness(ticker_, now); }
  void take(MonoTime now) { takeTick(ticker_, now); }
  decltype(auto) run() { return handler_(); }

 private:
  Ticker& ticker_;
  Handler handler_;
};

// `timer` having passed; `handler()`. A passed timer stays ready. The
// timer is a small record, copied, so an event made from a temporary timer
// holds no dangling reference.
template <class Handler>
class TimerEvent {
 public:
  TimerEvent(OneShotTimer timer, Handler handler) : timer_(timer), handler_(std::move(handler)) {}
  Readiness readiness(MonoTime now) const { return timerReadiness(timer_, now); }
  void take(MonoTime) {}
  decltype(auto) run() { return handler_(); }

 private:
  OneShotTimer timer_;
  Handler handler_;
};

// A value posted to `queue`, taken out; `handler(value)`. A closed, empty
// queue is not this event.
template <class T, class Handler>
class PostEvent {
 public:
  PostEvent(OnePlaceQueue<T>& queue, Handler handler) : queue_(queue), handler_(std::move(handler)) {}
  Readiness readiness(MonoTime) const {
    queue_.assertLockHeld();
    return {queue_.holdsValue(), std::nullopt};
  }
  void take(MonoTime) {
    queue_.assertLockHeld();
    taken_ = queue_.take();
  }
  decltype(auto) run() { return handler_(std::move(*taken_)); }

 private:
  OnePlaceQueue<T>& queue_;
  Handler handler_;
  std::optional<T> taken_;
};

// A value posted to `queue`, or its close once it is empty; `handler(value)`
// with none for the close.
template <class T, class Handler>
class PostOrCloseEvent {
 public:
  PostOrCloseEvent(OnePlaceQueue<T>& queue, Handler handler) : queue_(queue), handler_(std::move(handler)) {}
  Readiness readiness(MonoTime) const {
    queue_.assertLockHeld();
    return queue_.readiness();
  }
  void take(MonoTime) {
    queue_.assertLockHeld();
    taken_ = queue_.take();
  }
  decltype(auto) run() { return handler_(std::move(taken_)); }

 private:
  OnePlaceQueue<T>& queue_;
  Handler handler_;
  std::optional<T> taken_;
};

template <class Handler>
TickEvent<Handler> onTick(Ticker& ticker, Handler handler) {
  return {ticker, std::move(handler)};
}
template <class Handler>
TimerEvent<Handler> onTimer(OneShotTimer timer, Handler handler) {
  return {timer, std::move(handler)};
}
template <class T, class Handler>
PostEvent<T, Handler> onPost(OnePlaceQueue<T>& queue, Handler handler) {
  return {queue, std::move(handler)};
}
template <class T, class Handler>
PostOrCloseEvent<T, Handler> onPostOrClose(OnePlaceQueue<T>& queue, Handler handler) {
  return {queue, std::move(handler)};
}

// Picks one index among the ready ones with `choice`, or returns N when none
// is ready.
template <std::size_t N>
std::size_t pickReady(const std::array<Readiness, N>& events, ReadyChoice& choice) {
  std::array<std::size_t, N> ready{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < N; ++i)
    if (events[i].ready) ready[count++] = i;
  if (count == 0) return N;
  return count == 1 ? ready[0] : ready[choice.pick(count)];
}

namespace detail {

template <class Tuple, std::size_t... I>
void takeAt(Tuple& events, std::size_t chosen, MonoTime now, std::index_sequence<I...>) {
  ((chosen == I ? std::get<I>(events).take(now) : void()), ...);
}

template <class Handled, class Tuple, std::size_t... I>
Handled runAt(Tuple& events, std::size_t chosen, std::index_sequence<I...>) {
  if constexpr (std::is_void_v<Handled>) {
    ((chosen == I ? std::get<I>(events).run() : void()), ...);
  } else {
    std::optional<Handled> result;
    ((chosen == I ? (void)result.emplace(std::get<I>(events).run()) : void()), ...);
    return std::move(*result);
  }
}

}  // namespace detail

// Blocks until one of `events` is ready, takes one (chosen among the ready
// ones by `seams.choice`) while holding the hub's lock, so that a queue's
// value moves out atomically, then runs that event's handler without the
// lock and returns what it returns. Every handler returns the same type.
// Events not taken stay ready for the next wait. Every queue among `events`
// posts to `hub`. Re-reads the clock on every wake-up, since a condition
// variable's timed wait may follow another clock.
template <class... Events>
auto waitAny(EventHub& hub, const WaitSeams& seams, Events... events) LUMIVARDE_EXCLUDES(hub.lock) {
  constexpr std::size_t count = sizeof...(Events);
  using Handled = std::common_type_t<decltype(events.run())...>;
  static_assert((std::is_same_v<Handled, decltype(events.run())> && ...),
                "every handler of one wait returns the same type");
  std::tuple<Events...> all(std::move(events)...);
  const auto indices = std::index_sequence_for<Events...>();
  std::size_t chosen = count;
  {
    MutexLock guard(hub.lock);
    for (;;) {
      const MonoTime now = seams.clock.now();
      const std::array<Readiness, count> ready =
          std::apply([&](auto&... event) { return std::array<Readiness, count>{event.readiness(now)...}; }, all);
      chosen = pickReady(ready, seams.choice);
      if (chosen < count) {
        detail::takeAt(all, chosen, now, indices);
        break;
      }
      std::optional<MonoTime> earliest;
      for (const Readiness& event : ready)
        if (event.due && (!earliest || *event.due < *earliest)) earliest = event.due;
      if (earliest)
        seams.clock.sleepUntil(hub, guard, *earliest);
      else
        hub.wake.wait(guard);
    }
  }
  return detail::runAt<Handled>(all, chosen, indices);
}

}  // namespace lumivarde
