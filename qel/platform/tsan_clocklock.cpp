// Only in builds under ThreadSanitizer: libstdc++ locks a std::timed_mutex with a deadline on the
// steady clock through pthread_mutex_clocklock, which ThreadSanitizer does not intercept, so it
// sees the later unlock of a mutex it never saw locked and reports it. This definition, which
// the program's own symbols put before the C library's, takes the lock through
// pthread_mutex_timedlock instead, which ThreadSanitizer does follow. Ordinary builds compile
// nothing here.

#if defined(__SANITIZE_THREAD__)
#define QEL_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QEL_TSAN_BUILD 1
#endif
#endif

#ifdef QEL_TSAN_BUILD

#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock,
                                       const struct timespec* abstime) {
  // The same moment on the real-time clock that pthread_mutex_timedlock reads.
  timespec now_on_clock{}, now_real{};
  clock_gettime(clock, &now_on_clock);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long left_ns = (abstime->tv_sec - now_on_clock.tv_sec) * 1000000000LL +
                      (abstime->tv_nsec - now_on_clock.tv_nsec);
  if (left_ns < 0) left_ns = 0;
  long long real_ns = now_real.tv_sec * 1000000000LL + now_real.tv_nsec + left_ns;
  const timespec real_deadline{static_cast<time_t>(real_ns / 1000000000LL),
                               static_cast<long>(real_ns % 1000000000LL)};
  return pthread_mutex_timedlock(mutex, &real_deadline);
}

#endif
