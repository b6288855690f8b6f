// The locked pool: bounded waits, the lock pair and concurrent reporters.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "VtErrorHandling/VtCSafeErrorListPool.h"

namespace {

// Shortens the library's lock waits for a test.
struct ShortLockWaits {
  explicit ShortLockWaits(long ms) : previous(VtNErrorManager::getLockTimeout()) {
    VtNErrorManager::setLockTimeout(ms);
  }
  // The timeout is a library-wide setting, so it has to be put back for the tests that follow.
  ~ShortLockWaits() { VtNErrorManager::setLockTimeout(previous); }
  long previous;
};

TEST(SafePool, AWaitThatTimesOutDropsTheError) {
  ShortLockWaits shortWaits(50);
  VtCSafeErrorListPool pool(3, 20, 4, 300, 0);
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    pool.getErrorCountLock();
    held = true;
    while (!release) std::this_thread::yield();
    pool.getErrorCountUnlock();
  });
  while (!held) std::this_thread::yield();
  pool.setError(0x12000001, 1, "dropped");  // waits 50 ms, then gives up
  pool.setError("dropped too");
  // The checks made while the holder runs do not use ASSERT: its early return would destroy a
  // joinable thread, which ends the process.
  EXPECT_EQ(pool.getError(1), nullptr);
  // Has to come before the join, as the holder spins until it sees the flag.
  release = true;
  holder.join();
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 0u);
  pool.setError(0x12000001, 1, "stored");
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 1u);
}

TEST(SafePool, LockPairOnOneThread) {
  VtCSafeErrorListPool pool(3, 20, 4, 300, 0);
  EXPECT_EQ(pool.getErrorCountLock(), 0u);
  pool.setError(0x12000001, 1, "inside");  // recursive for the owner
  // Both calls return the error count, and the lock stays held between them, so the difference is
  // the one error set inside.
  EXPECT_EQ(pool.getErrorCountUnlock(), 1u);
  std::atomic<long> other{99};
  // Tried from a second thread because the lock is recursive: the owner could take it again even
  // if it were still held.
  std::thread t([&] {
    other = pool.lock();
    if (other == 0) pool.unlock();
  });
  t.join();
  EXPECT_EQ(other.load(), 0) << "left unlocked";
}

TEST(SafePool, FormatFormsStoreTheFormatItself) {
  VtCSafeErrorListPool safe(3, 20, 4, 300, 0);
  VtCErrorListPool plain(3, 20, 4, 300, 0);
  // The same calls go through the base class for both pools. The locked one keeps the format whole
  // and leaves the host string empty; the plain one splits it into conversions and a numbered
  // template.
  for (VtCErrorListPool* p : {static_cast<VtCErrorListPool*>(&safe), &plain}) {
    p->setError("Value %d is %s", 4, "bad");
    p->setError(0x12000001, 2, "f", "Count %d", 7);
  }
  EXPECT_STREQ(safe.getError(1)->getErrorString(), "Value %d is %s");
  EXPECT_STREQ(safe.getError(1)->getHostErrorString(), "");
  EXPECT_STREQ(safe.getError(2)->getErrorString(), "Count %d");
  EXPECT_STREQ(plain.getError(1)->getErrorString(), "%d%s");
  EXPECT_STREQ(plain.getError(1)->getHostErrorString(), "Value %1 is %2");
  EXPECT_STREQ(plain.getError(2)->getHostErrorString(), "Count %1");
  long v = 0;
  safe.getError(2)->getAdditionalParameter(1, v);
  EXPECT_EQ(v, 7);
}

TEST(SafePool, ConcurrentReportersAreAllCounted) {
  VtCSafeErrorListPool pool(3, 20, 4, 300, 0);
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&pool, t] {
      for (int i = 0; i < kEach; ++i) {
        // Gives each of the 8 * 200 = 1600 errors its own code, from offset 0 to 1599.
        pool.setError(0x12000000u + static_cast<std::uint32_t>(t * kEach + i), 1, "f", "%d", i);
        if (i % 50 == 0) {
          unsigned long size = 0;
          // The serialized buffer belongs to the caller and is released with free.
          std::free(pool.serialize(size));
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.getErrorCount(), static_cast<std::uint32_t>(kThreads * kEach));
  // Only 20 entries fit, yet errors beyond them are still included in the count of 1600.
  EXPECT_EQ(pool.getNumberOfUsedEntries(), 20u);
}

}  // namespace
