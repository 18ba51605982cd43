#pragma once

// The running phase of the NDI sender: frameReader fills frame buffers from
// standard input on a thread of its own and posts them to a one-place frame
// slot; the send loop hands the newest whole frame to the runtime on a fixed
// 30 Hz grid until the input ends.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.h"
#include "events.h"
#include "mutex.h"
#include "ndi_runtime.h"
#include "platform.h"

namespace lumivarde {

inline constexpr std::int32_t frameWidth = 1920;
inline constexpr std::int32_t frameHeight = 1080;
inline constexpr std::int32_t frameStride = frameWidth * 4;  // RGBA
inline constexpr std::size_t frameBytes = std::size_t{frameStride} * frameHeight;
inline constexpr std::chrono::nanoseconds framePeriod{33'333'333};

static_assert(frameBytes == 8'294'400);

class FramePool;

// One of the pool's frame buffers, held by exactly one holder at a time:
// frameReader while it fills it, the frame slot while it waits there, or the
// send loop while it is the current frame. It goes back to its pool when its
// holder lets go of it: when destroyed, or when another buffer is moved into
// its place. A moved-from buffer holds none.
class FrameBuffer {
 public:
  FrameBuffer(FrameBuffer&& other) noexcept;
  FrameBuffer& operator=(FrameBuffer&& other) noexcept;
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;
  ~FrameBuffer();

  std::uint8_t* data() const { return data_; }

 private:
  friend class FramePool;
  FrameBuffer(FramePool& pool, std::uint8_t* data) : pool_(&pool), data_(data) {}
  void giveBack();

  FramePool* pool_ = nullptr;
  std::uint8_t* data_ = nullptr;
};

// The three frame buffers that the pump recycles: one being filled, one
// waiting in the slot, one current. The spare ones sit here. They live in one
// mapping of fresh pages, made once: nothing is written up front (fresh pages
// read as zero, which is the black first frame), so the pump is ready at
// once, and the steady state neither allocates nor maps. Its lock is
// innermost: the send loop gives buffers back while it holds the frame
// slot's lock.
class FramePool {
 public:
  // Fails when the memory cannot be had, with nothing left mapped.
  static Result<FramePool> allocate();
  // Only while every buffer is spare: a buffer points back at its pool.
  FramePool(FramePool&& other) noexcept;
  FramePool& operator=(FramePool&&) = delete;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // A spare buffer. All three start spare (the first one taken becomes the
  // all-zero current frame); afterwards there is always one when frameReader
  // asks, since it then holds none and the slot is empty.
  FrameBuffer takeSpare() LUMIVARDE_EXCLUDES(lock_);

 private:
  friend class FrameBuffer;
  explicit FramePool(PageMapping mapping);
  void giveBack(std::uint8_t* buffer) LUMIVARDE_EXCLUDES(lock_);

  PageMapping mapping_;
  Mutex lock_;
  std::array<std::uint8_t*, 3> spare_ LUMIVARDE_GUARDED_BY(lock_){};
  std::size_t spareCount_ LUMIVARDE_GUARDED_BY(lock_) = 0;
};

using FrameSlot = OnePlaceQueue<FrameBuffer>;

// Reads whole frames from `inputFd` into buffers from `pool` and posts each
// to `slot`, taking back a frame still waiting there. Ends the same way on
// end of input, a short last frame or a read error: closes the slot (its last
// act) and returns.
void frameReader(int inputFd, FrameSlot& slot, FramePool& pool);

// Writes "READY\n" to `readyFd` once frameReader runs on `inputFd`, and
// sends the current frame on every tick of a 33,333,333 ns grid from the
// pump's start until the input ends. READY is written on a thread of its
// own, so that a reader slow to make room on a non-blocking `readyFd` holds
// up no send; it waits standardStreamWait at most. Every call into the
// runtime happens on the calling thread. Returns once frameReader has
// finished and READY is written or given up. Fails only when the frame
// buffers cannot be allocated or the reader thread cannot be started, before
// anything has been written.
// `seams` is a test seam: the send loop's time and its choice between a tick
// and a waiting frame, the monotonic clock and a random choice unless a test
// sets them.
Status runFramePump(NdiSender sender, NDIlibSendVideoFn sendVideo, int inputFd, int readyFd,
                    const WaitSeams& seams = {});

}  // namespace lumivarde
