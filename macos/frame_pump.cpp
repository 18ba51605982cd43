#include "frame_pump.h"

#include <poll.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "descriptors.h"
#include "platform.h"

namespace lumivarde {
namespace {

// A frame is 8 MB; a larger pipe buffer lets each read take more of it.
constexpr int inputPipeBytes = 1 << 20;

// Waits until `fd` has input, its end or an error for the next read to
// report. False when even the wait fails, which ends the input as a read
// error would.
bool waitForInput(int fd) {
  pollfd input = {fd, POLLIN, 0};
  for (;;) {
    if (poll(&input, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Fills `buffer` with one whole frame. False at end of input before the frame
// is complete (a partial frame is abandoned) and on a read error. Input that
// its writer made non-blocking is waited for, not taken for its end.
bool readFrame(int fd, std::uint8_t* buffer) {
  std::size_t filled = 0;
  while (filled < frameBytes) {
    const ssize_t n = read(fd, buffer + filled, frameBytes - filled);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitForInput(fd)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void writeReady(int fd) {
  // Nobody listening is no reason to stop sending.
  (void)writeAll(fd, "READY\n", standardStreamWait);
}

// A thread of the pump, joined on every way out of it: frameReader's, which
// by then has closed the slot, its last act, so the join does not wait on
// input; and READY's, whose wait for room is bounded. Not std::jthread:
// libc++ offers that only as an experimental feature before release 20, and
// the macOS cross-build's libc++ 16 not at all.
class JoinedThread {
 public:
  JoinedThread() = default;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;
  ~JoinedThread() {
    if (thread_.joinable()) thread_.join();
  }

  // Fails as startThread does, with no thread started.
  template <class Fn, class... Args>
  Status start(const char* what, Fn&& fn, Args&&... args) {
    Result<std::thread> started = startThread(what, std::forward<Fn>(fn), std::forward<Args>(args)...);
    if (!started.ok()) return started.takeError();
    thread_ = std::move(*started);
    return success();
  }

 private:
  std::thread thread_;
};

// The frame record of every send: 1920x1080 RGBA, 30/1, 16:9, progressive,
// timecode left to the runtime, `pixels` null until the first send.
ndiFrame makeFrameRecord() {
  ndiFrame record{};
  record.width = frameWidth;
  record.height = frameHeight;
  record.fourCC = std::uint32_t{'R'} | std::uint32_t{'G'} << 8 | std::uint32_t{'B'} << 16 |
                  std::uint32_t{'A'} << 24;
  record.rateN = 30;
  record.rateD = 1;
  record.aspect = 16.0f / 9.0f;
  record.format = 1;
  // The runtime's "synthesise the timecode" value.
  record.timecode = std::numeric_limits<std::int64_t>::max();
  record.pixels = nullptr;
  record.stride = frameStride;
  record.metadata = nullptr;
  record.timestamp = 0;
  return record;
}

}  // namespace

// Each buffer starts on its own 2 MiB boundary (8,388,608 bytes apart), so
// that huge pages never straddle two holders.
constexpr std::size_t bufferStride = std::size_t{8} << 20;
static_assert(bufferStride >= frameBytes);

Result<FramePool> FramePool::allocate() {
  Result<PageMapping> mapping = mapFreshPages(3 * bufferStride);
  if (!mapping.ok()) return wrapError("allocate the frame buffers: ", mapping.takeError());
  return FramePool(std::move(*mapping));
}

FramePool::FramePool(PageMapping mapping) : mapping_(std::move(mapping)) {
  auto* first = static_cast<std::uint8_t*>(mapping_.base());
  for (std::size_t i = 0; i < spare_.size(); ++i) spare_[spareCount_++] = first + i * bufferStride;
}

FramePool::FramePool(FramePool&& other) noexcept
    : mapping_(std::move(other.mapping_)) {
  MutexLock guard(other.lock_);
  assert(other.spareCount_ == other.spare_.size());
  spare_ = other.spare_;
  spareCount_ = std::exchange(other.spareCount_, 0);
}

FrameBuffer FramePool::takeSpare() {
  MutexLock guard(lock_);
  assert(spareCount_ > 0);
  return FrameBuffer(*this, spare_[--spareCount_]);
}

void FramePool::giveBack(std::uint8_t* buffer) {
  MutexLock guard(lock_);
  assert(spareCount_ < spare_.size());
  spare_[spareCount_++] = buffer;
}

FrameBuffer::FrameBuffer(FrameBuffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), data_(std::exchange(other.data_, nullptr)) {}

FrameBuffer& FrameBuffer::operator=(FrameBuffer&& other) noexcept {
  if (this != &other) {
    giveBack();
    pool_ = std::exchange(other.pool_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

FrameBuffer::~FrameBuffer() { giveBack(); }

void FrameBuffer::giveBack() {
  if (data_) pool_->giveBack(std::exchange(data_, nullptr));
}

void frameReader(int inputFd, FrameSlot& slot, FramePool& pool) {
  enlargePipeBuffer(inputFd, inputPipeBytes);
  {
    FrameBuffer filling = pool.takeSpare();
    while (readFrame(inputFd, filling.data())) {
      // The displaced frame was never taken, so nobody else holds it: fill it
      // next. Otherwise the send loop has taken the last post and given back
      // its previous current frame.
      if (std::optional<FrameBuffer> displaced = slot.replace(std::move(filling))) {
        filling = std::move(*displaced);
      } else {
        filling = pool.takeSpare();
      }
    }
  }  // the buffer being filled goes back before the close, the reader's last act
  slot.close();
}

Status runFramePump(NdiSender sender, NDIlibSendVideoFn sendVideo, int inputFd, int readyFd,
                    const WaitSeams& seams) {
  Result<FramePool> allocated = FramePool::allocate();
  if (!allocated.ok()) return allocated.takeError();
  FramePool& pool = *allocated;
  auto hub = std::make_shared<EventHub>();
  FrameSlot slot(hub);
  FrameBuffer current = pool.takeSpare();  // all zero: black, alpha 0
  JoinedThread reader;
  if (Status started =
          reader.start("start the frame reader", frameReader, inputFd, std::ref(slot), std::ref(pool));
      !started.ok())
    return started;
  JoinedThread ready;
  // Without a thread of its own READY still goes out, only before the sends.
  if (!ready.start("start the READY writer", writeReady, readyFd).ok()) writeReady(readyFd);

  ndiFrame record = makeFrameRecord();
  Ticker ticker = startTicker(framePeriod, seams.clock.now());

  enum class Pump : std::size_t { tick, frame, inputEnd };  // in the order waited on
  for (;;) {
    // A frame taken from the slot is moved into `current` under the slot's
    // lock, and the frame it displaces goes back to the pool right there:
    // frameReader, finding the slot empty, always finds a spare.
    const std::size_t taken = waitAny(*hub, seams, {tickOf(ticker), valueOf(slot, current), closeOf(slot)});
    switch (static_cast<Pump>(taken)) {
      case Pump::tick:
        record.pixels = current.data();
        sendVideo(sender, &record);
        break;
      case Pump::frame:  // it goes out at the next tick
        break;
      case Pump::inputEnd:
        return success();
    }
  }
}

}  // namespace lumivarde
