#include "interrupt_watch.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform.h"
#include "unique_fd.h"

namespace lumivarde {
namespace {

constexpr int watchedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the forwarder's stop, never by a handler: no signal is 0.
constexpr unsigned char stopMark = 0;

// The write end that the handler writes to, -1 outside a watch. A signal
// handler can reach nothing but globals.
std::atomic<int> handlerPipe{-1};

static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onInterrupt(int signal) {
  const int saved = errno;
  const int fd = handlerPipe.load();
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (fd >= 0) (void)!write(fd, &byte, 1);
  errno = saved;
}

// One pipe for the whole process, never closed before the end, so that a
// handler still running on another thread while a watch stops can never
// write into a descriptor that has been closed and reused.
Result<PipeEnds*> processPipe() {
  static PipeEnds pipe;
  if (!pipe.readEnd.valid()) {
    Result<PipeEnds> opened = openNonBlockingPipe();
    if (!opened.ok()) return opened.takeError();
    pipe = std::move(opened.value());
  }
  return &pipe;
}

// Whether a drain ends at the stop mark or reads on past it.
enum class Drain { untilStop, pastStop };

// Reads what is in the pipe now; the last signal among it, or none. Says in
// `stopSeen` whether the stop mark was among it.
std::optional<int> drain(int fd, Drain extent, bool& stopSeen) {
  std::optional<int> last;
  unsigned char byte;
  while (read(fd, &byte, 1) == 1) {
    if (byte == stopMark) {
      stopSeen = true;
      if (extent == Drain::untilStop) break;
      continue;
    }
    last = byte;
  }
  return last;
}

// The forwarder: posts each caught signal until it reads the stop mark.
void forward(int fd, std::shared_ptr<InterruptQueue> signals) {
  bool stopSeen = false;
  while (!stopSeen) {
    pollfd input = {fd, POLLIN, 0};
    if (poll(&input, 1, -1) < 0 && errno != EINTR) return;
    if (std::optional<int> signal = drain(fd, Drain::untilStop, stopSeen)) (void)signals->replace(*signal);
  }
}

}  // namespace

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::start() {
  Result<PipeEnds*> pipe = processPipe();
  if (!pipe.ok()) return wrapError("watch for interruption: ", pipe.takeError());
  bool stopSeen = false;
  (void)drain((*pipe)->readEnd.get(), Drain::pastStop, stopSeen);  // left by an earlier watch

  std::unique_ptr<InterruptWatch> watch(new InterruptWatch());
  watch->hub_ = std::make_shared<EventHub>();
  watch->signals_ = std::make_shared<InterruptQueue>(watch->hub_);
  try {
    watch->forwarder_ = std::thread(forward, (*pipe)->readEnd.get(), watch->signals_);
  } catch (const std::system_error& failure) {
    watch->stopped_ = true;
    return systemError("watch for interruption", failure.code().value());
  }

  handlerPipe.store((*pipe)->writeEnd.get());
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : watchedSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : watchedSignals) {
    struct sigaction earlier {};
    if (sigaction(signal, nullptr, &earlier) != 0) continue;
    // Ignored by whoever started the launcher (nohup, a background job):
    // that choice stands.
    if (!(earlier.sa_flags & SA_SIGINFO) && earlier.sa_handler == SIG_IGN) continue;
    if (sigaction(signal, &action, nullptr) == 0) watch->replaced_.emplace_back(signal, earlier);
  }
  return watch;
}

std::optional<int> InterruptWatch::stop() {
  if (stopped_) return std::nullopt;
  stopped_ = true;
  for (const auto& [signal, earlier] : replaced_) (void)sigaction(signal, &earlier, nullptr);
  handlerPipe.store(-1);

  Result<PipeEnds*> pipe = processPipe();  // made by start, so no failure
  const int readEnd = (*pipe)->readEnd.get();
  // The forwarder posts every signal written before the mark, then ends.
  (void)!write((*pipe)->writeEnd.get(), &stopMark, 1);
  if (forwarder_.joinable()) forwarder_.join();
  bool stopSeen = false;
  std::optional<int> late = drain(readEnd, Drain::pastStop, stopSeen);

  MutexLock guard(signals_->lock());
  if (std::optional<int> untaken = signals_->take()) return untaken;
  return late;
}

Error interruptedBy(int signal) {
  Error interrupted{"interrupted by " + signalName(signal), nullptr};
  interrupted.endingSignal = signal;
  return interrupted;
}

void endAsSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)raise(signal);
  _exit(128 + signal);  // only if the signal did not end the process
}

}  // namespace lumivarde
