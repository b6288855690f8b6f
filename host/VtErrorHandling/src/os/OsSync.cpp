// Mutexes and pulse-style condition signals of the operating-system layer.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <new>

#include "SharedSegment.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

// A mutex handle: in-process, or inside the shared segment of a named mutex.
struct Mutex {
  pthread_mutex_t own;
  // Points to own unless a segment takes over, so a Mutex must not be copied: the copy would still
  // refer to the original. For a named mutex, own is never initialised.
  pthread_mutex_t* m = &own;
  std::unique_ptr<vterr::os::SharedSegment> segment;
};

// Recursive, so the owning thread may lock again and must unlock as often. Robust, so a waiter
// learns with EOWNERDEAD that the owner ended, where it would otherwise hang.
bool initRecursive(pthread_mutex_t* m, bool shared) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (shared) pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  const bool ok = pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

void initSharedMutex(void* data) { initRecursive(static_cast<pthread_mutex_t*>(data), true); }

// The pthread calls want an absolute time. At 10.7 s, 1500 ms first gives 11 s and 1200000000 ns,
// which the carry turns into 12.2 s; a nanosecond part of a full second or more would be rejected
// as invalid.
timespec deadlineAfter(clockid_t clock, long ms) {
  timespec t{};
  clock_gettime(clock, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += (ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    ++t.tv_sec;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

// 0 when ownership was granted normally. An owner that ended without unlocking leaves the
// mutex to the next waiter; that waiter reports -1 and releases it again at once, so the
// mutex does not stay locked for everyone while callers believe they failed.
long lockResult(pthread_mutex_t* m, int rc) {
  if (rc == 0) return 0;
  if (rc == EOWNERDEAD) {
    // Must precede the unlock: a robust mutex released without it becomes unusable for good.
    pthread_mutex_consistent(m);
    pthread_mutex_unlock(m);
  }
  return -1;
}

Mutex* mutexOf(void** handle) { return handle ? static_cast<Mutex*>(*handle) : nullptr; }

// Both counters are guarded by m. wakeups counts releases granted but not yet consumed and does
// not exceed waiters.
struct Cond {
  pthread_mutex_t m;
  pthread_cond_t c;
  std::uint64_t waiters = 0;
  std::uint64_t wakeups = 0;
};

}  // namespace

namespace VtNRtosAbstraction {

// *mutex is written only on success. A named mutex lives in a shared segment, so processes using
// the same name share it.
long initMutex(void** mutex, const char* name) {
  if (!mutex) return -1;
  std::unique_ptr<Mutex> mx(new (std::nothrow) Mutex);
  if (!mx) return -1;
  if (name) {
    const std::string objectName = vterr::os::objectName("mutex", name);
    mx->segment = vterr::os::SharedSegment::open(objectName, sizeof(pthread_mutex_t),
                                                 vterr::os::SharedSegment::Mode::CreateOrAttachView, &initSharedMutex);
    if (!mx->segment) return -1;
    mx->m = static_cast<pthread_mutex_t*>(mx->segment->data());
  } else if (!initRecursive(&mx->own, false)) {
    return -1;
  }
  *mutex = mx.release();
  return 0;
}

void* mutexInitializer() {
  void* handle = nullptr;
  return initMutex(&handle, nullptr) == 0 ? handle : nullptr;
}

long deleteMutex(void** mutex) {
  Mutex* mx = mutexOf(mutex);
  if (!mx) return -1;
  // A shared mutex is not destroyed, because other processes may still use it; deleting the handle
  // only gives up this one's segment.
  if (!mx->segment) pthread_mutex_destroy(&mx->own);
  delete mx;
  *mutex = nullptr;
  return 0;
}

// A negative timeout waits without limit, 0 tries once, and a positive one is in milliseconds. -1
// covers a timeout as well as an abandoned mutex, and the caller holds nothing then.
long lockMutex(void** mutex, long timeoutMs) {
  Mutex* mx = mutexOf(mutex);
  if (!mx) return -1;
  if (timeoutMs < 0) return lockResult(mx->m, pthread_mutex_lock(mx->m));
  if (timeoutMs == 0) return lockResult(mx->m, pthread_mutex_trylock(mx->m));
  // pthread_mutex_timedlock measures against the real-time clock, so setting the system time can
  // lengthen or shorten the wait.
  const timespec deadline = deadlineAfter(CLOCK_REALTIME, timeoutMs);
  return lockResult(mx->m, pthread_mutex_timedlock(mx->m, &deadline));
}

// Waits like lockMutex, but an abandoned mutex is kept: 1 means the caller owns it, must unlock
// it, and should expect the protected data to be half changed.
long lockMutexAbandonable(void** mutex, long timeoutMs) {
  Mutex* mx = mutexOf(mutex);
  if (!mx) return -1;
  int rc;
  if (timeoutMs < 0) {
    rc = pthread_mutex_lock(mx->m);
  } else if (timeoutMs == 0) {
    rc = pthread_mutex_trylock(mx->m);
  } else {
    const timespec deadline = deadlineAfter(CLOCK_REALTIME, timeoutMs);
    rc = pthread_mutex_timedlock(mx->m, &deadline);
  }
  if (rc == 0) return 0;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(mx->m);
    return 1;
  }
  return -1;
}

long tryLockMutex(void** mutex) {
  Mutex* mx = mutexOf(mutex);
  if (!mx) return -1;
  return lockResult(mx->m, pthread_mutex_trylock(mx->m));
}

long unlockMutex(void** mutex) {
  Mutex* mx = mutexOf(mutex);
  return mx && pthread_mutex_unlock(mx->m) == 0 ? 0 : -1;
}

long initCond(void** cond) {
  if (!cond) return -1;
  std::unique_ptr<Cond> c(new (std::nothrow) Cond);
  if (!c) return -1;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock that condWait computes its deadline with. This one is not affected by
  // changes to the system time.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  const bool ok = pthread_mutex_init(&c->m, nullptr) == 0 && pthread_cond_init(&c->c, &attr) == 0;
  pthread_condattr_destroy(&attr);
  if (!ok) return -1;
  *cond = c.release();
  return 0;
}

// No thread may still be waiting, since the object is freed here.
long deleteCond(void** cond) {
  if (!cond || !*cond) return -1;
  auto* c = static_cast<Cond*>(*cond);
  pthread_cond_destroy(&c->c);
  pthread_mutex_destroy(&c->m);
  delete c;
  *cond = nullptr;
  return 0;
}

// Returns 0 when released by a signal and -1 on timeout. The unnamed handle is ignored, so a mutex
// the caller holds stays locked during the wait.
long condWait(void** cond, void**, long timeoutMs) {
  if (!cond || !*cond) return -1;
  auto* c = static_cast<Cond*>(*cond);
  const timespec deadline = deadlineAfter(CLOCK_MONOTONIC, timeoutMs < 0 ? 0 : timeoutMs);
  pthread_mutex_lock(&c->m);
  ++c->waiters;
  int rc = 0;
  // The loop absorbs spurious wake-ups, since only a granted wakeup or a timeout ends it. With
  // timeout 0 it checks once without sleeping.
  while (c->wakeups == 0 && rc != ETIMEDOUT) {
    if (timeoutMs < 0) rc = pthread_cond_wait(&c->c, &c->m);
    else if (timeoutMs == 0) rc = ETIMEDOUT;
    else rc = pthread_cond_timedwait(&c->c, &c->m, &deadline);
  }
  --c->waiters;
  long result = -1;
  // Tested after a timeout too, so a signal that arrives just at the deadline still counts and its
  // grant is not left for a later waiter.
  if (c->wakeups > 0) {
    --c->wakeups;
    result = 0;
  }
  pthread_mutex_unlock(&c->m);
  return result;
}

long condSignal(void** cond) {
  if (!cond || !*cond) return -1;
  auto* c = static_cast<Cond*>(*cond);
  pthread_mutex_lock(&c->m);
  // Only a thread waiting now can be released; with none the pulse is lost.
  if (c->waiters > c->wakeups) {
    ++c->wakeups;
    pthread_cond_signal(&c->c);
  }
  pthread_mutex_unlock(&c->m);
  return 0;
}

}  // namespace VtNRtosAbstraction
