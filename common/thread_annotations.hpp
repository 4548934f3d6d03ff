// Annotations for clang's thread-safety analysis (-Wthread-safety), and a
// mutex and scoped locks that carry them: libstdc++'s std::mutex is not
// annotated.  On other compilers the macros expand to nothing and the types
// are thin wrappers over std::mutex and std::unique_lock.
//
// A field names its guard with GUARDED_BY(m); a function that expects the
// caller to hold m says REQUIRES(m), one that takes m itself EXCLUDES(m).
// Condition waits go through unique_lock::wait / wait_until; a predicate
// that reads guarded fields is checked in a loop by the caller, so that the
// analysis sees those reads under the lock.
//
// The types live in namespace fifolynx::sync: the device library, the bridge
// and the Windows build share them without one owning the others' names.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FIFOLYNX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FIFOLYNX_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FIFOLYNX_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FIFOLYNX_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FIFOLYNX_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FIFOLYNX_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FIFOLYNX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FIFOLYNX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FIFOLYNX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) FIFOLYNX_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) FIFOLYNX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) FIFOLYNX_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS FIFOLYNX_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fifolynx::sync {

// std::mutex as a capability.  Constant-initialisable where std::mutex is.
class CAPABILITY("mutex") mutex {
  public:
    mutex() noexcept = default;
    mutex(const mutex&) = delete;
    mutex& operator=(const mutex&) = delete;

    void lock() ACQUIRE() { native_.lock(); }
    void unlock() RELEASE() { native_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }

    // For std::unique_lock inside unique_lock below only.
    std::mutex& native() { return native_; }

  private:
    std::mutex native_;
};

// Holds the mutex for its scope.
class SCOPED_CAPABILITY lock_guard {
  public:
    explicit lock_guard(mutex& m) ACQUIRE(m) : held(m) { held.lock(); }
    ~lock_guard() RELEASE() { held.unlock(); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;

  private:
    mutex& held;
};

// Holds the mutex for its scope, and lets a std::condition_variable wait on
// it (the mutex is released during the wait and held again after it).
class SCOPED_CAPABILITY unique_lock {
  public:
    explicit unique_lock(mutex& m) ACQUIRE(m) : held(m.native()) {}
    ~unique_lock() RELEASE() {}
    unique_lock(const unique_lock&) = delete;
    unique_lock& operator=(const unique_lock&) = delete;

    // Lets go of the mutex, and takes it again (in this order).
    void unlock() RELEASE() { held.unlock(); }
    void lock() ACQUIRE() { held.lock(); }

    void wait(std::condition_variable& cv) { cv.wait(held); }
    template <class Clock, class Duration>
    std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline) {
        return cv.wait_until(held, deadline);
    }
    // With a predicate, as std::condition_variable's own.  The analysis
    // does not know that the predicate runs under the mutex: it may read
    // atomics, not fields GUARDED_BY this mutex (loop over wait() for those).
    template <class Predicate>
    void wait(std::condition_variable& cv, Predicate pred) {
        cv.wait(held, pred);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& deadline,
                    Predicate pred) {
        return cv.wait_until(held, deadline, pred);
    }

  private:
    std::unique_lock<std::mutex> held;
};

}  // namespace fifolynx::sync
