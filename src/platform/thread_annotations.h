// Clang's thread-safety analysis (-Wthread-safety): what a member is guarded by, and which lock a
// function needs, takes or gives back, said in the code so that the compiler checks it. The
// macros expand to nothing on other compilers. std::mutex carries no such annotation in
// libstdc++, so annotated members are guarded by `Mutex`, taken with `MutexLock`.
#pragma once

#include <chrono>
#include <mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVRIN_THREAD_ANNOTATION(guarded_by(x))
#define REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVRIN_THREAD_ANNOTATION(assert_capability(x))
// For the few places whose locking the analysis cannot follow (a lock held by an object that
// lives across calls, a callback from a library); each says why next to it.
#define NO_THREAD_SAFETY_ANALYSIS TAVRIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace tavrin::platform {

// A std::mutex the analysis knows as a lock.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // The mutex itself, for a std::condition_variable wait through `MutexLock::native`.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

// A std::timed_mutex the analysis knows as a lock. `assert_held` tells the analysis that the
// calling thread holds it, where that follows from something it cannot see (a nested operation
// runs under the writer its outer one took).
class CAPABILITY("mutex") TimedMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) TRY_ACQUIRE(true) {
    return mutex_.try_lock_for(wait);
  }
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::timed_mutex mutex_;
};

// Holds a `Mutex` for its scope, like std::unique_lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  // Gives the mutex up before the scope ends, and takes it again.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }
  // For std::condition_variable::wait, which gives the mutex up while it sleeps and returns with
  // it held again, so the scope holds it throughout as far as its callers can tell.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavrin::platform
