/* Linked into the launcher in place of the thread start: the system refuses every thread. */
#include <errno.h>
#include <pthread.h>

int __wrap_pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
  (void)thread;
  (void)attr;
  (void)start;
  (void)arg;
  return EAGAIN;
}
