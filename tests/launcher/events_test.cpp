#include "events.h"

#include <gtest/gtest.h>

#include <thread>

namespace lumivarde {
namespace {

using namespace std::chrono_literals;

TEST(Ticker, StaysOnItsGridAndHoldsOneTick) {
  const MonoTime t0{};
  Ticker ticker = startTicker(100ms, t0);
  EXPECT_FALSE(tickerReadiness(ticker, t0 + 99ms).ready);
  EXPECT_EQ(*tickerReadiness(ticker, t0).due, t0 + 100ms);
  EXPECT_TRUE(tickerReadiness(ticker, t0 + 100ms).ready);

  // Taken late, within the same period: the next tick stays on the grid.
  takeTick(ticker, t0 + 170ms);
  EXPECT_FALSE(tickerReadiness(ticker, t0 + 199ms).ready);
  EXPECT_TRUE(tickerReadiness(ticker, t0 + 200ms).ready);

  // Several periods late: one tick was pending, the rest are dropped, and the
  // grid does not shift.
  takeTick(ticker, t0 + 530ms);
  EXPECT_FALSE(tickerReadiness(ticker, t0 + 599ms).ready);
  EXPECT_EQ(*tickerReadiness(ticker, t0 + 530ms).due, t0 + 600ms);
}

TEST(OneShotTimer, StaysPassedOnceDue) {
  const MonoTime t0{};
  OneShotTimer timer = armTimer(10s, t0);
  EXPECT_FALSE(timerReadiness(timer, t0 + 9999ms).ready);
  EXPECT_EQ(*timerReadiness(timer, t0).due, t0 + 10s);
  EXPECT_TRUE(timerReadiness(timer, t0 + 10s).ready);
  EXPECT_TRUE(timerReadiness(timer, t0 + 1h).ready);
}

TEST(WaitAny, TakesEveryReadyEventAtRandomAndLeavesTheOthersReady) {
  std::array<Readiness, 3> events{Readiness{true, {}}, Readiness{false, {}}, Readiness{true, {}}};
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 2000; ++i) ++counts[pickReady(events)];
  EXPECT_EQ(counts[1], 0);
  // Each of two ready events is taken about half the time.
  EXPECT_GT(counts[0], 800);
  EXPECT_GT(counts[2], 800);
  EXPECT_EQ(pickReady(std::array<Readiness, 2>{}), 2u);
}

TEST(OnePlaceQueue, HandsBackTheValueANewPostReplaces) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  EXPECT_EQ(queue.replace(1), std::nullopt);
  EXPECT_EQ(queue.replace(2), std::optional<int>(1));
  queue.close();
  MutexLock guard(queue.lock());
  // The value posted last is still taken before the close shows.
  EXPECT_EQ(queue.take(), std::optional<int>(2));
  EXPECT_TRUE(queue.readiness().ready);
  EXPECT_EQ(queue.take(), std::nullopt);
}

TEST(WaitAny, WakesForAValuePostedByAnotherThread) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  Ticker far = startTicker(1h);
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    queue.replace(7);
  });
  std::optional<int> taken;
  const std::size_t which = waitAny<2>(
      *hub,
      [&](MonoTime now) {
        queue.assertLockHeld();
        return std::array{tickerReadiness(far, now), queue.readiness()};
      },
      [&](std::size_t index, MonoTime) {
        queue.assertLockHeld();
        if (index == 1) taken = queue.take();
      });
  poster.join();
  EXPECT_EQ(which, 1u);
  EXPECT_EQ(taken, std::optional<int>(7));
}

TEST(WaitAny, WakesForATimerOnTheMonotonicClock) {
  EventHub hub;
  const MonoTime start = MonoClock::now();
  OneShotTimer timer = armTimer(80ms, start);
  waitAny<1>(
      hub, [&](MonoTime now) { return std::array{timerReadiness(timer, now)}; }, [](std::size_t, MonoTime) {});
  const auto waited = MonoClock::now() - start;
  EXPECT_GE(waited, 80ms);
  EXPECT_LT(waited, 2s);
}

}  // namespace
}  // namespace lumivarde
