#pragma once

// A mutex, its scoped lock and a condition variable that the thread-safety
// analysis understands (the standard ones carry no annotations), the
// annotations themselves, and a thread start whose failure is a value.

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "error.h"

// Clang's thread-safety attributes, so that the compiler checks which lock
// guards what (-Wthread-safety). Other compilers see nothing.
#if defined(__clang__)
#define LUMIVARDE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LUMIVARDE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define LUMIVARDE_CAPABILITY(name) LUMIVARDE_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock for their lifetime.
#define LUMIVARDE_SCOPED_CAPABILITY LUMIVARDE_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define LUMIVARDE_GUARDED_BY(lock) LUMIVARDE_THREAD_ANNOTATION(guarded_by(lock))
// A function that its caller calls with the lock held.
#define LUMIVARDE_REQUIRES(...) LUMIVARDE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes the lock itself, so its caller must not hold it.
#define LUMIVARDE_EXCLUDES(...) LUMIVARDE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define LUMIVARDE_ACQUIRE(...) LUMIVARDE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define LUMIVARDE_RELEASE(...) LUMIVARDE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns only if the lock is held: tells the analysis so
// where it cannot see it, as in a callback run under the lock.
#define LUMIVARDE_ASSERT_CAPABILITY(lock) LUMIVARDE_THREAD_ANNOTATION(assert_capability(lock))

namespace lumivarde {

class LUMIVARDE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() LUMIVARDE_ACQUIRE() {
    native_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void unlock() LUMIVARDE_RELEASE() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    native_.unlock();
  }

  // For code that runs under the lock where the analysis cannot see it (a
  // queue's code that a wait runs with the lock held). Checked at run time in
  // builds with assertions.
  void assertHeld() const LUMIVARDE_ASSERT_CAPABILITY(this) {
    assert(owner_.load(std::memory_order_relaxed) == std::this_thread::get_id());
  }

 private:
  friend class ConditionVariable;

  std::mutex native_;
  // Only the holder writes it, so the holder always reads its own id.
  std::atomic<std::thread::id> owner_{};
};

// Holds `mutex` from construction to destruction.
class LUMIVARDE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) LUMIVARDE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() LUMIVARDE_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  friend class ConditionVariable;

  Mutex& mutex_;
};

// Waits release the held lock and take it again before they return, which
// may also be without a notification: callers re-check what they wait for.
class ConditionVariable {
 public:
  void wait(MutexLock& held) {
    Released released(held.mutex_);
    native_.wait(released.native);
  }
  template <class Clock, class Duration>
  void waitUntil(MutexLock& held, std::chrono::time_point<Clock, Duration> deadline) {
    Released released(held.mutex_);
    (void)native_.wait_until(released.native, deadline);
  }
  void notifyAll() { native_.notify_all(); }

 private:
  // The held lock as the standard wait wants it, for the span of one wait;
  // the ownership stays with the MutexLock.
  struct Released {
    explicit Released(Mutex& m) : mutex(m), native(m.native_, std::adopt_lock) {
      mutex.owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    ~Released() {
      (void)native.release();
      mutex.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    Mutex& mutex;
    std::unique_lock<std::mutex> native;
  };

  std::condition_variable native_;
};

// Starts `fn(args...)` on a new thread. Every failure to start, the memory
// for the thread's state included, comes back as an error named by `what`,
// with no thread started: no exception leaves it.
template <class Fn, class... Args>
Result<std::thread> startThread(const char* what, Fn&& fn, Args&&... args) {
  try {
    return std::thread(std::forward<Fn>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& failure) {
    return systemError(what, failure.code().value());
  } catch (const std::bad_alloc&) {
    return systemError(what, ENOMEM);
  } catch (...) {
    return Error{std::string(what) + ": unexpected failure"};
  }
}

}  // namespace lumivarde
