// Pieces of the frame pump in-process: the send loop's timing on a clock the
// test moves, and the pump with a fake runtime, where buffer hand-over can be
// watched (and, in the ThreadSanitizer build, raced).

#include "frame_pump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "error_assertions.h"
#include "events.h"
#include "numbered_frames.h"
#include "run_process.h"
#include "stepped_clock.h"

namespace lumivarde {
namespace {

using std::chrono::nanoseconds;
using testing_support::SteppedClock;
using testing_support::succeeded;

// A runtime whose sends take the time the test gives them on the stepped
// clock. After the last send wanted it stops the clock and ends the pump's
// input, so that the pump ends without another tick.
struct TimedRuntime {
  SteppedClock clock;
  std::map<std::size_t, std::int64_t> slowNs;  // send number (from 1): how long it takes
  std::size_t wanted = 0;
  UniqueFd input;                     // the pump's input, written by nobody
  std::vector<std::int64_t> startNs;  // of each send, from the pump's start
};

void timedSend(NdiSender sender, const ndiFrame*) {
  auto& runtime = *static_cast<TimedRuntime*>(sender);
  runtime.startNs.push_back((runtime.clock.now() - MonoTime{}).count());
  if (const auto slow = runtime.slowNs.find(runtime.startNs.size()); slow != runtime.slowNs.end())
    runtime.clock.advance(nanoseconds(slow->second));
  if (runtime.startNs.size() == runtime.wanted) {
    runtime.clock.stop();
    runtime.input.reset();
  }
}

TEST(FramePumpTiming, SendsOnA30HzGridAndCatchesUpOnceAfterASlowSend) {
  constexpr std::int64_t p = 33'333'333;  // ns: 30 Hz
  const struct {
    const char* title;
    std::map<std::size_t, std::int64_t> slowNs;
    std::vector<std::int64_t> startNs;
  } cases[] = {
      {"quick sends: the first a period after the start, then one per period",
       {},
       {p, 2 * p, 3 * p, 4 * p, 5 * p, 6 * p}},
      {"a send of 4.5 periods: one catch-up send at once, then the unmoved grid",
       {{3, 9 * p / 2}},
       {p, 2 * p, 3 * p, 3 * p + 9 * p / 2, 8 * p, 9 * p}},
      {"a send just short of a period: no catch-up", {{2, p - 1}}, {p, 2 * p, 3 * p, 4 * p}},
      {"a send of exactly a period: the tick due as it ends", {{2, p}}, {p, 2 * p, 3 * p, 4 * p}},
      {"two slow sends in a row: one catch-up after each",
       {{2, 5 * p / 2}, {3, 11 * p / 5}},
       {p, 2 * p, 2 * p + 5 * p / 2, 2 * p + 5 * p / 2 + 11 * p / 5, 7 * p, 8 * p}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TimedRuntime runtime;
    runtime.slowNs = c.slowNs;
    runtime.wanted = c.startNs.size();
    testing_support::Pipe input = testing_support::makePipe();
    testing_support::Pipe ready = testing_support::makePipe();
    runtime.input = std::move(input.write);

    const Status result =
        runFramePump(&runtime, timedSend, input.read.get(), ready.write.get(), WaitSeams{runtime.clock});
    EXPECT_TRUE(succeeded(result));
    EXPECT_EQ(runtime.startNs, c.startNs);
  }
}

// A fake runtime: what each send was handed, checked while it holds it.
struct FakeRuntime {
  int sender = 0;
  std::vector<const std::uint8_t*> buffers;
  std::vector<std::uint64_t> frames;
  int torn = 0;
  int changedDuringSend = 0;
  int wrongSender = 0;
  std::uint64_t lastFrame = 0;  // whose first whole send is signalled
  bool lastSignalled = false;
  std::promise<void> lastSent;
};
FakeRuntime* fake = nullptr;

struct Identity {
  std::uint64_t frame;
  bool torn;
};

Identity identify(const std::uint8_t* pixels) {
  const std::uint64_t first = numbered_frames::lineNumber(pixels, 0);
  bool torn = false;
  for (std::size_t line = 1; line < numbered_frames::lines; ++line)
    torn = torn || numbered_frames::lineNumber(pixels, line) != first;
  return {first, torn};
}

void fakeSend(NdiSender sender, const ndiFrame* frame) {
  if (sender != &fake->sender) ++fake->wrongSender;
  const Identity before = identify(frame->pixels);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // hold it a while
  const Identity after = identify(frame->pixels);
  fake->buffers.push_back(frame->pixels);
  fake->frames.push_back(before.frame);
  fake->torn += before.torn;
  fake->changedDuringSend += before.frame != after.frame || before.torn != after.torn;
  if (!fake->lastSignalled && before.frame == fake->lastFrame && !before.torn) {
    fake->lastSignalled = true;
    fake->lastSent.set_value();
  }
}

TEST(FramePump, RecyclesThreeBuffersAndNeverWritesOneThatIsHeld) {
  constexpr std::uint64_t frameCount = 60;
  FakeRuntime runtime;
  runtime.lastFrame = frameCount;
  fake = &runtime;
  testing_support::Pipe input = testing_support::makePipe();
  testing_support::Pipe ready = testing_support::makePipe();
  std::thread writer([&input, lastSent = runtime.lastSent.get_future()] {
    const int fd = input.write.get();
    std::vector<std::uint8_t> frame(numbered_frames::frameBytes, 7);
    bool writing = true;
    for (std::uint64_t n = 1; writing && n <= frameCount; ++n) {
      for (std::size_t line = 0; line < numbered_frames::lines; ++line)
        numbered_frames::stampLine(frame.data(), line, n);
      for (std::size_t done = 0; writing && done < frame.size();) {
        const ssize_t w = write(fd, frame.data() + done, frame.size() - done);
        if (w > 0) done += static_cast<std::size_t>(w);
        writing = w > 0;
      }
    }
    EXPECT_TRUE(writing);
    // The input stays open until the last frame has gone out, however long
    // a loaded machine takes; the bound only ends a pump that never sends it.
    if (writing) (void)lastSent.wait_for(std::chrono::seconds(60));
    input.write.reset();
  });

  const Status result = runFramePump(&runtime.sender, fakeSend, input.read.get(), ready.write.get());
  writer.join();
  EXPECT_TRUE(succeeded(result));
  char line[16] = {};
  EXPECT_EQ(read(ready.read.get(), line, sizeof line), 6);
  EXPECT_STREQ(line, "READY\n");
  fake = nullptr;

  ASSERT_FALSE(runtime.frames.empty());
  EXPECT_EQ(runtime.wrongSender, 0);
  EXPECT_EQ(runtime.torn, 0);
  EXPECT_EQ(runtime.changedDuringSend, 0);
  EXPECT_TRUE(std::is_sorted(runtime.frames.begin(), runtime.frames.end()));
  EXPECT_EQ(runtime.frames.back(), frameCount);
  const std::set<const std::uint8_t*> distinct(runtime.buffers.begin(), runtime.buffers.end());
  EXPECT_LE(distinct.size(), 3u) << "frames are read into the same three buffers";
}


// At the end of input the reader has posted every whole frame and nothing
// of a part frame, whatever its length.
TEST(FrameReader, PostsWholeFramesOnlyAndClosesTheSlotAtTheEnd) {
  for (const std::size_t partial : {std::size_t{0}, std::size_t{1}, numbered_frames::frameBytes - 1}) {
    SCOPED_TRACE(partial);
    Result<FramePool> pool = FramePool::allocate();
    ASSERT_TRUE(succeeded(pool));
    FrameSlot slot(std::make_shared<EventHub>());
    testing_support::Pipe input = testing_support::makePipe();
    std::thread writer([&input, partial] {
      const int fd = input.write.get();
      std::vector<std::uint8_t> frame(numbered_frames::frameBytes);
      for (std::uint64_t n = 1; n <= 3; ++n) {
        for (std::size_t line = 0; line < numbered_frames::lines; ++line)
          numbered_frames::stampLine(frame.data(), line, n);
        const std::size_t length = n < 3 ? frame.size() : partial;
        for (std::size_t done = 0; done < length;) {
          const ssize_t w = write(fd, frame.data() + done, length - done);
          if (w <= 0) break;
          done += static_cast<std::size_t>(w);
        }
      }
      input.write.reset();
    });
    frameReader(input.read.get(), slot, *pool);
    writer.join();

    EXPECT_FALSE(slot.postUnlessClosed(pool->takeSpare())) << "closed";
    const std::optional<FrameBuffer> waiting = slot.closeAndTake();
    ASSERT_TRUE(waiting.has_value()) << "the last whole frame waits in the slot";
    const Identity last = identify(waiting->data());
    EXPECT_EQ(last.frame, 2u);
    EXPECT_FALSE(last.torn);
  }
}

}  // namespace
}  // namespace lumivarde
