// Threads of the operating-system layer over pthreads.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>

#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace {

// A thread handle. Handles stay valid after the thread ended and was joined (the interface
// has no close operation), so the records live as long as the library.
struct Thread {
  // A value-initialised id means there is nothing to join; joinThread puts the field back to that
  // state after a successful wait.
  pthread_t thread{};
  unsigned long (*entry)(void*) = nullptr;
  void* argument = nullptr;
  // Stays 0 until the new thread stores its kernel id in trampoline, so readers must treat 0 as
  // not yet known.
  std::atomic<pid_t> tid{0};
  std::atomic<long> priority{0};
};

std::mutex gThreadsMutex;
// Handles are raw pointers to these records. A std::list keeps its elements in place as it grows;
// a vector would move them and leave earlier handles dangling.
std::list<Thread>& threads() {
  static std::list<Thread> all;
  return all;
}

// Null on threads that createThread did not start, such as the main thread; those keep their
// priority in tOwnPriority instead.
thread_local Thread* tCurrent = nullptr;
thread_local long tOwnPriority = 0;

void* trampoline(void* p) {
  auto* t = static_cast<Thread*>(p);
  tCurrent = t;
  t->tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
  t->entry(t->argument);
  return nullptr;
}

// The all-ones pointer means the calling thread. It points to no record, so test for it before
// casting a handle to Thread*.
bool isSelf(void* thread) { return thread == reinterpret_cast<void*>(~std::uintptr_t{0}); }

// Win32 priority levels mapped onto nice values; raising priority needs privileges and is
// then only recorded.
int niceFor(long priority) {
  // The outer levels must be tested first, because -15 also satisfies <= -2. Levels between -2 and
  // 2 scale linearly: 1 gives nice -5, and -1 gives 5.
  if (priority <= -15) return 19;
  if (priority >= 15) return -20;
  if (priority <= -2) return 10;
  if (priority >= 2) return -10;
  return static_cast<int>(-5 * priority);
}

}  // namespace

namespace VtNRtosAbstraction {

bool createThread(VtCErrorListPool&, void** handle, unsigned long, unsigned long, const char*,
                  unsigned long (*entry)(void*), void* argument) {
  if (!handle) return false;
  *handle = nullptr;
  // A missing entry function, like a failing pthread_create below, still returns true; the null
  // *handle is what tells the caller that no thread runs.
  if (!entry) return true;
  Thread* t = nullptr;
  {
    std::lock_guard<std::mutex> guard(gThreadsMutex);
    t = &threads().emplace_back();
  }
  // Both fields must be set before pthread_create, since trampoline reads them as soon as the
  // thread starts.
  t->entry = entry;
  t->argument = argument;
  if (pthread_create(&t->thread, nullptr, &trampoline, t) == 0) *handle = t;
  return true;
}

void cancelThread(void* thread) {
  if (!thread) return;
  // pthread_exit does not return, so the self marker never reaches the cast below.
  if (isSelf(thread)) pthread_exit(nullptr);
  pthread_cancel(static_cast<Thread*>(thread)->thread);
}

// The entry function's return value is dropped by trampoline, so *result is set to null whatever
// the thread returned.
void joinThread(void* thread, void** result) {
  if (result) *result = nullptr;
  if (!thread || isSelf(thread)) return;
  auto* t = static_cast<Thread*>(thread);
  std::lock_guard<std::mutex> guard(gThreadsMutex);  // one joiner per handle
  // Joining a pthread_t twice is undefined; clearing the id under the lock turns a second join
  // into a no-op.
  if (t->thread != pthread_t{}) {
    pthread_join(t->thread, nullptr);
    t->thread = pthread_t{};
  }
}

void setThreadPriority(unsigned long priority, void* thread) {
  const auto p = static_cast<long>(priority);
  pid_t tid = 0;
  if (!thread) return;
  if (isSelf(thread)) {
    tOwnPriority = p;
    if (tCurrent) tCurrent->priority = p;
    tid = static_cast<pid_t>(syscall(SYS_gettid));
  } else {
    auto* t = static_cast<Thread*>(thread);
    t->priority = p;
    tid = t->tid.load();
  }
  // With tid still 0 only the recorded level changes and no nice value is set.
  if (tid) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), niceFor(p));
}

unsigned long getThreadPriority(void* thread) {
  if (!thread) return 0;
  if (isSelf(thread)) return static_cast<unsigned long>(tCurrent ? tCurrent->priority.load() : tOwnPriority);
  return static_cast<unsigned long>(static_cast<Thread*>(thread)->priority.load());
}

void setThreadRunmask(unsigned long runMask, unsigned long) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Bit i selects CPU i, so a mask of 5 allows CPUs 0 and 2. It applies to the calling thread
  // only.
  for (unsigned i = 0; i < sizeof(runMask) * 8 && i < CPU_SETSIZE; ++i)
    if (runMask & (1ul << i)) CPU_SET(i, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

void setThreadName(const char*, void*) {}

}  // namespace VtNRtosAbstraction
