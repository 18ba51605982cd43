#pragma once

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
// A function that returns (a reference to) the lock named.
#define LUMIVARDE_RETURN_CAPABILITY(lock) LUMIVARDE_THREAD_ANNOTATION(lock_returned(lock))
