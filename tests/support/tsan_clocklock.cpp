// Linked only into the ThreadSanitizer test programs (TAVRIN_TSAN). clang 14's ThreadSanitizer does
// not intercept pthread_mutex_clocklock, which libstdc++'s std::timed_mutex::try_lock_for calls:
// a mutex taken through it looked unheld to the sanitizer, so its unlock and every access it
// guards were reported. This definition takes the lock through pthread_mutex_timedlock, which the
// sanitizer sees, with the same deadline carried over to the realtime clock.
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* __restrict mutex, clockid_t clock,
                                       const struct timespec* __restrict deadline) noexcept {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  constexpr long long kNanos = 1000000000LL;
  timespec now{};
  timespec real{};
  clock_gettime(clock, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long left = (deadline->tv_sec - now.tv_sec) * kNanos + (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  const long long until = real.tv_sec * kNanos + real.tv_nsec + left;
  const timespec real_deadline{static_cast<time_t>(until / kNanos),
                               static_cast<long>(until % kNanos)};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}
