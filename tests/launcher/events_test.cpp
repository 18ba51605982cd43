#include "events.h"
#include "fixed_choice.h"
#include "stepped_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace lumivarde {
namespace {

using namespace std::chrono_literals;
using testing_support::FixedChoice;
using testing_support::SteppedClock;

TEST(Ticker, StaysOnItsGridAndHoldsOneTick) {
  // Before each wait the loop works for a while; the wait then takes the
  // tick at once if one is pending, else sleeps until the next grid point.
  const struct {
    std::chrono::milliseconds work;
    std::chrono::milliseconds takenAt;
  } steps[] = {
      {0ms, 100ms},    // the first tick one period after the start
      {70ms, 200ms},   // taken late, within the period: the grid stays
      {330ms, 530ms},  // three ticks fell due meanwhile: one is taken at once,
      {0ms, 600ms},    // the others are dropped, and the grid has not moved
      {100ms, 700ms},  // due exactly as the work ends
  };
  EventHub hub;
  SteppedClock clock;
  Ticker ticker = startTicker(100ms, clock.now());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.takenAt.count());
    clock.advance(step.work);
    EXPECT_EQ(waitAny(hub, {clock}, {tickOf(ticker)}), 0u);
    EXPECT_EQ(clock.sinceStart(), step.takenAt);
  }
}

TEST(OneShotTimer, PassesAtItsTimeAndStaysPassed) {
  EventHub hub;
  SteppedClock clock;
  // Made from a temporary timer and kept: the event holds the time itself.
  const WaitEvent passing = timerOf(armTimer(10s, clock.now()));
  EXPECT_EQ(waitAny(hub, {clock}, {passing}), 0u);
  EXPECT_EQ(clock.sinceStart(), 10s);
  clock.advance(1h);
  EXPECT_EQ(waitAny(hub, {clock}, {passing}), 0u);
  EXPECT_EQ(clock.sinceStart(), 10s + 1h) << "taken at once";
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
    int value = 0;
    std::vector<std::string> taken;
    for (int i = 0; i < 2; ++i) {
      const std::size_t event = waitAny(*hub, {monotonicClock(), choice}, {tickOf(ticker), valueOf(queue, value)});
      taken.push_back(event == 0 ? "tick" : "value " + std::to_string(value));
    }
    EXPECT_EQ(taken, c.expected) << "place " << c.place;
  }
}

TEST(WaitAny, ChoosesAmongReadyEventsAtRandomWithEqualChance) {
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 3000; ++i) ++counts[randomChoice().pick(3)];
  for (int count : counts) EXPECT_GT(count, 800);
}

TEST(WaitAny, SeesACloseOnlyOnceTheQueueIsEmpty) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  (void)queue.replace(2);
  queue.close();
  int value = 0;
  // The value posted before the close is taken first.
  EXPECT_EQ(waitAny(*hub, {}, {valueOf(queue, value), closeOf(queue)}), 0u);
  EXPECT_EQ(value, 2);
  // Then the close, for good; a closed, empty queue is no value.
  EXPECT_EQ(waitAny(*hub, {}, {valueOf(queue, value), closeOf(queue)}), 1u);
  EXPECT_EQ(waitAny(*hub, {}, {valueOf(queue, value), closeOf(queue)}), 1u);
  EXPECT_EQ(waitAny(*hub, {}, {valueOf(queue, value), timerOf(armTimer(0ms))}), 1u);
}

TEST(OnePlaceQueue, HandsBackTheValueANewPostReplaces) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  EXPECT_EQ(queue.replace(1), std::nullopt);
  EXPECT_EQ(queue.replace(2), std::optional<int>(1));
  EXPECT_EQ(queue.closeAndTake(), std::optional<int>(2));
  EXPECT_EQ(queue.closeAndTake(), std::nullopt);
}

TEST(OnePlaceQueue, ClosesAndHandsBackWhatWaitedInOneStep) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  EXPECT_TRUE(queue.postUnlessClosed(3));
  EXPECT_EQ(queue.closeAndTake(), std::optional<int>(3));
  EXPECT_FALSE(queue.postUnlessClosed(4)) << "closed";
  EXPECT_EQ(queue.closeAndTake(), std::nullopt);
}

TEST(WaitAny, WakesForAValuePostedByAnotherThread) {
  auto hub = std::make_shared<EventHub>();
  OnePlaceQueue<int> queue(hub);
  Ticker far = startTicker(1h);
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    (void)queue.replace(7);
  });
  int value = 0;
  const std::size_t event = waitAny(*hub, {}, {tickOf(far), valueOf(queue, value)});
  poster.join();
  EXPECT_EQ(event, 1u);
  EXPECT_EQ(value, 7);
}

TEST(WaitAny, WakesForATimerOnTheMonotonicClock) {
  EventHub hub;
  const MonoTime start = MonoClock::now();
  EXPECT_EQ(waitAny(hub, {}, {timerOf(armTimer(80ms, start))}), 0u);
  const auto waited = MonoClock::now() - start;
  EXPECT_GE(waited, 80ms);
  // Only a bound on a hung wait.
  EXPECT_LT(waited, 30s);
}

}  // namespace
}  // namespace lumivarde
