#include "events.h"
#include "fixed_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::FixedChoice;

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


TEST(WaitAny, TakesTheChosenReadyEventAndLeavesTheOthersReady) {
  // A tick and a posted value, ready together: each order is one case, and
  // the event not taken is still there for the next wait.
  struct Case {
    std::size_t place;
    std::vector<std::string> expected;
  } cases[] = {{0, {"tick", "value 7"}}, {1, {"value 7", "tick"}}};
  for (const Case& c : cases) {
    auto hub = std::make_shared<EventHub>();
    OnePlaceQueue<int> queue(hub);
    (void)queue.replace(7);
    const MonoTime t0 = MonoClock::now() - 1h;
    Ticker ticker = startTicker(1s, t0);  // long overdue
    FixedChoice choice(c.place);
    const WaitSeams seams{monotonicClock(), choice};
    std::vector<std::string> taken;
    for (int i = 0; i < 2; ++i)
      taken.push_back(waitAny(*hub, seams, onTick(ticker, [] { return std::string("tick"); }),
                              onPost(queue, [](int value) { return "value " + std::to_string(value); })));
    EXPECT_EQ(taken, c.expected) << "place " << c.place;
  }
}

TEST(WaitAny, ChoosesAmongReadyEventsAtRandomWithEqualChance) {
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) ++counts[randomChoice().pick(3)];
  for (int count : counts) EXPECT_GT(count, 800);
}

TEST(WaitAny, ReportsACloseOnlyToTheEventThatAsksForIt) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  queue.close();
  // Made from a temporary timer and kept: the event holds the timer itself.
  const auto passed = onTimer(armTimer(0ms), [] { return 2; });
  // A closed, empty queue is no post: only the timer is ready.
  EXPECT_EQ(waitAny(*hub, WaitSeams{}, onPost(queue, [](int) { return 1; }), passed), 2);
  EXPECT_EQ(waitAny(*hub, WaitSeams{}, onPostOrClose(queue, [](std::optional<int> v) { return v ? 1 : 3; })), 3);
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
    (void)queue.replace(7);
  });
  const std::optional<int> taken =
      waitAny(*hub, WaitSeams{}, onTick(far, []() -> std::optional<int> { return std::nullopt; }),
              onPost(queue, [](int value) -> std::optional<int> { return value; }));
  poster.join();
  EXPECT_EQ(taken, std::optional<int>(7));
}

TEST(WaitAny, WakesForATimerOnTheMonotonicClock) {
  EventHub hub;
  const MonoTime start = MonoClock::now();
  OneShotTimer timer = armTimer(80ms, start);
  waitAny(hub, WaitSeams{}, onTimer(timer, [] {}));
  const auto waited = MonoClock::now() - start;
  EXPECT_GE(waited, 80ms);
  // Only a bound on a hung wait.
  EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace lumivarde
