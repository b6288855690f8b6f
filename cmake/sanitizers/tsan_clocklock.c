/* Linked into the executables of the ThreadSanitizer build only. GCC 12's runtime intercepts
 * pthread_mutex_timedlock but not pthread_mutex_clocklock, which libstdc++'s timed mutexes
 * call for steady-clock waits: it would miss every such lock, report its unlock as one of
 * an unlocked mutex and lose the order the mutex gives. The lock goes through the
 * intercepted call instead, its deadline moved to the real-time clock. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t *m, clockid_t clock, const struct timespec *deadline) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(m, deadline);
  if (clock != CLOCK_MONOTONIC) return EINVAL;
  struct timespec now, real;
  clock_gettime(CLOCK_MONOTONIC, &now);
  clock_gettime(CLOCK_REALTIME, &real);
  long long left = (long long)(deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  left += real.tv_nsec;
  real.tv_sec += (time_t)(left / 1000000000LL);
  real.tv_nsec = (long)(left % 1000000000LL);
  return pthread_mutex_timedlock(m, &real);
}
