// Operating-system layer: mutexes (recursive, timed, owner-only unlock, abandoned owners),
// pulse-style condition signals and threads.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtErrorHandling/VtNRtosAbstraction.h"

namespace os = VtNRtosAbstraction;

namespace {

std::string uniqueName(const char* what) { return std::string("errlib-test-") + what + "-" + std::to_string(getpid()); }

class Mutexes : public testing::TestWithParam<bool> {
 protected:
  // A null name gives an unnamed mutex. The handle is passed by address in all calls, and both
  // set-up and tear-down must succeed for each test.
  void SetUp() override { ASSERT_EQ(os::initMutex(&m_, GetParam() ? uniqueName("mutex").c_str() : nullptr), 0); }
  void TearDown() override { EXPECT_EQ(os::deleteMutex(&m_), 0); }
  void* m_ = nullptr;
};

TEST_P(Mutexes, RecursiveForTheOwnerOnly) {
  // The three ways of locking, endless, with timeout 0 and as a try, each add one level, so three
  // unlocks are needed before another thread can get in.
  ASSERT_EQ(os::lockMutex(&m_, -1), 0);
  ASSERT_EQ(os::lockMutex(&m_, 0), 0) << "recursive for its owner";
  ASSERT_EQ(os::tryLockMutex(&m_), 0);
  // The calls return 0 or -1 in these tests, so 99 left in a variable would show that its call
  // never ran.
  long otherLock = 99, otherTry = 99, otherUnlock = 99;
  std::thread other([&] {
    otherUnlock = os::unlockMutex(&m_);
    otherTry = os::tryLockMutex(&m_);
    otherLock = os::lockMutex(&m_, 0);
  });
  other.join();
  EXPECT_EQ(otherUnlock, -1) << "only the owner unlocks";
  EXPECT_EQ(otherTry, -1) << "a real try-lock";
  EXPECT_EQ(otherLock, -1) << "timeout 0 returns at once";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(os::unlockMutex(&m_), 0);
  EXPECT_EQ(os::unlockMutex(&m_), -1) << "not owned any more";
  // Checks from outside that the three unlocks freed the mutex and that the failed fourth one did
  // no harm. A try-lock by the former owner would prove less.
  std::thread again([&] {
    otherTry = os::tryLockMutex(&m_);
    if (otherTry == 0) os::unlockMutex(&m_);
  });
  again.join();
  EXPECT_EQ(otherTry, 0);
}

TEST_P(Mutexes, TimedWaitEndsWhenReleased) {
  // The flags order the threads: the main thread waits for locked, so its 20 ms attempt surely
  // finds the mutex held, and the holder keeps it until release is set.
  std::atomic<bool> locked{false}, release{false};
  std::thread holder([&] {
    os::lockMutex(&m_, -1);
    locked = true;
    while (!release) std::this_thread::yield();
    os::unlockMutex(&m_);
  });
  while (!locked) std::this_thread::yield();
  EXPECT_EQ(os::lockMutex(&m_, 20), -1) << "held elsewhere: times out";
  release = true;
  // 10000 ms is only an upper limit; the call returns as soon as the holder has unlocked.
  EXPECT_EQ(os::lockMutex(&m_, 10000), 0) << "granted once released";
  os::unlockMutex(&m_);
  holder.join();
}

TEST_P(Mutexes, AbandonedByAThreadIsReportedAndFreed) {
  std::thread quitter([&] { ASSERT_EQ(os::lockMutex(&m_, -1), 0); });  // ends holding it
  quitter.join();
  // The failed wait must not leave this thread as owner. If it did, the lock from the other thread
  // below would time out after 1000 ms instead of returning 0.
  EXPECT_EQ(os::lockMutex(&m_, 1000), -1) << "the abandoned wait reports failure";
  long fromOther = 99;
  std::thread other([&] {
    fromOther = os::lockMutex(&m_, 1000);
    if (fromOther == 0) os::unlockMutex(&m_);
  });
  other.join();
  EXPECT_EQ(fromOther, 0) << "and leaves the mutex free for everyone";
}

// Bool() yields false and true, so each TEST_P above runs once unnamed and once named.
INSTANTIATE_TEST_SUITE_P(UnnamedAndNamed, Mutexes, testing::Bool());

TEST(NamedMutex, SharedBetweenProcessesAndFreedWhenItsOwnerDies) {
  const std::string name = uniqueName("shared-mutex");
  void* m = nullptr;
  ASSERT_EQ(os::initMutex(&m, name.c_str()), 0);
  // One pipe tells the parent that the child holds the lock, the other tells the child to end.
  // Without them the 20 ms wait could come before the lock or after the child's death.
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  if (child == 0) {
    void* cm = nullptr;
    char c = 0;
    // The child makes its own handle from the name instead of using the inherited m, so the two
    // processes meet only through the name.
    if (os::initMutex(&cm, name.c_str()) != 0 || os::lockMutex(&cm, -1) != 0) _exit(2);
    if (write(toParent[1], "L", 1) != 1) _exit(3);
    if (read(toChild[0], &c, 1) != 1) _exit(4);
    _exit(0);  // dies holding it
  }
  char c = 0;
  ASSERT_EQ(read(toParent[0], &c, 1), 1);
  EXPECT_EQ(os::lockMutex(&m, 20), -1) << "held by the other process";
  ASSERT_EQ(write(toChild[1], "Q", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Only the first wait after the owner's death reports it with -1; the next one gets the mutex
  // normally.
  EXPECT_EQ(os::lockMutex(&m, 1000), -1) << "abandoned by a process";
  EXPECT_EQ(os::lockMutex(&m, 1000), 0) << "then free";
  os::unlockMutex(&m);
  os::deleteMutex(&m);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);
}

TEST(MutexHandles, BadHandlesFail) {
  void* none = nullptr;
  // Two kinds of bad handle are tried: no address at all, and the address of a null handle.
  EXPECT_EQ(os::lockMutex(nullptr, 0), -1);
  EXPECT_EQ(os::lockMutex(&none, 0), -1);
  EXPECT_EQ(os::unlockMutex(&none), -1);
  EXPECT_EQ(os::tryLockMutex(&none), -1);
  EXPECT_EQ(os::deleteMutex(&none), -1);
  EXPECT_EQ(os::initMutex(nullptr, nullptr), -1);
  // This handle works without initMutex. Deleting it also sets the variable to null.
  void* lazy = os::mutexInitializer();
  ASSERT_NE(lazy, nullptr);
  EXPECT_EQ(os::lockMutex(&lazy, 0), 0);
  EXPECT_EQ(os::unlockMutex(&lazy), 0);
  EXPECT_EQ(os::deleteMutex(&lazy), 0);
  EXPECT_EQ(lazy, nullptr);
}

TEST(CondSignal, PulseWithoutWaiterIsLost) {
  void* cond = nullptr;
  ASSERT_EQ(os::initCond(&cond), 0);
  // Signalling succeeds even when nobody waits, so the return value does not tell whether a thread
  // was released.
  EXPECT_EQ(os::condSignal(&cond), 0);
  EXPECT_EQ(os::condWait(&cond, nullptr, 20), -1) << "the earlier pulse is gone";
  EXPECT_EQ(os::condWait(&cond, nullptr, 0), -1);
  EXPECT_EQ(os::deleteCond(&cond), 0);
}

TEST(CondSignal, PulseReleasesOneWaiter) {
  void* cond = nullptr;
  ASSERT_EQ(os::initCond(&cond), 0);
  // The wait takes no mutex: a mutex held by the waiter does not keep the signaller out.
  void* held = os::mutexInitializer();
  // results counts waits that ended, released only those that ended with 0. Both reaching 2 means
  // that no waiter left through its 3000 ms timeout.
  std::atomic<int> released{0};
  std::atomic<int> results{0};
  std::thread waiters[2];
  for (auto& w : waiters)
    w = std::thread([&] {
      // Both waiters share this mutex, so while one holds it through its wait the other cannot
      // begin waiting. The pulses therefore release them one after the other.
      os::lockMutex(&held, -1);
      const long r = os::condWait(&cond, &held, 3000);
      os::unlockMutex(&held);
      results += 1;
      if (r == 0) released += 1;
    });
  // Pulse until both are released; a pulse nobody waits for is simply lost.
  while (released.load() < 2) {
    os::condSignal(&cond);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(results.load(), 2);
  EXPECT_EQ(released.load(), 2);
  os::deleteMutex(&held);
  os::deleteCond(&cond);
}

// The return value 0 is what joinThread later hands back as a null result.
unsigned long recordThread(void* p) {
  auto* seen = static_cast<std::atomic<int>*>(p);
  seen->store(42);
  return 0;
}

TEST(Threads, CreateJoinAndPriority) {
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  std::atomic<int> seen{0};
  // Without a place to store the handle the call must fail before it starts a thread, so seen
  // stays 0.
  EXPECT_FALSE(os::createThread(pool, nullptr, 0, 0, "t", &recordThread, &seen));
  EXPECT_EQ(seen.load(), 0) << "nothing started";
  void* handle = nullptr;
  ASSERT_TRUE(os::createThread(pool, &handle, 0, 0, "t", &recordThread, &seen));
  ASSERT_NE(handle, nullptr);
  // Starts non-null, so the null found after the join must have been written by joinThread.
  void* result = reinterpret_cast<void*>(1);
  os::joinThread(handle, &result);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(seen.load(), 42);
  os::joinThread(handle, nullptr);  // the handle stays valid after the join
  // Priorities travel as unsigned long; -1 is cast on the way in and back on the way out.
  os::setThreadPriority(static_cast<unsigned long>(-1L), handle);
  EXPECT_EQ(static_cast<long>(os::getThreadPriority(handle)), -1);
  // A handle with all bits set, not one from createThread, is used for the calling thread.
  void* self = reinterpret_cast<void*>(~std::uintptr_t{0});
  os::setThreadPriority(0, self);
  EXPECT_EQ(os::getThreadPriority(self), 0u);
  EXPECT_EQ(pool.getErrorCount(), 0u);
}

TEST(Time, TicksAndSleeps) {
  // One tick is therefore one nanosecond, which lets tick differences be compared with nanoseconds
  // below.
  EXPECT_EQ(os::GetTicsPerSecond(), 1000000000ull);
  const std::uint64_t a = os::GetTics64();
  const std::uint64_t b = os::GetTics64();
  EXPECT_GE(b, a);
  // Below 900 us a spin, from 900 us whole milliseconds of sleep, 900 to 999 us only a
  // yield. Told apart without upper bounds on time: a sleep blocks (a voluntary context
  // switch), a spin and a yield do not; a yield takes next to no processor time.
  struct Case {
    unsigned long us;
    // Sleeps count whole milliseconds only: 2500 us guarantees just 2 ms, or 2000000 ns, and 950
    // us guarantees nothing.
    std::uint64_t atLeastNs;
    bool blocks;
    bool onlyYields;
  } cases[] = {
      {899, 899000, false, false}, {50, 50000, false, false}, {2500, 2000000, true, false}, {950, 0, false, true}};
  // RUSAGE_THREAD limits the count to this thread, so other threads' waits do not disturb it.
  auto switches = [] {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return u.ru_nvcsw;
  };
  // Processor time of this thread alone; it hardly moves while the thread is blocked.
  auto cpuNs = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(t.tv_nsec);
  };
  os::usleep(50);  // the code paths in memory first: a page read from disk would block
  os::usleep(950);
  for (const Case& c : cases) {
    const long blocked = switches();
    const std::uint64_t cpu = cpuNs();
    const std::uint64_t start = os::GetTics64();
    os::usleep(c.us);
    const std::uint64_t took = os::GetTics64() - start, used = cpuNs() - cpu;
    EXPECT_GE(took, c.atLeastNs) << c.us;
    EXPECT_EQ(switches() > blocked, c.blocks) << c.us;
    // A spin of 950 us would use about 950000 ns of processor time, well over this limit of
    // 500000.
    if (c.onlyYields) { EXPECT_LT(used, 500000u) << c.us << " us spun instead of yielding"; }
  }
  const std::uint64_t start = os::GetTics64();
  os::nsleep(200000);
  EXPECT_GE(os::GetTics64() - start, 200000u);
}

}  // namespace
