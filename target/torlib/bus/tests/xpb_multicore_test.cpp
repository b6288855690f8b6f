// Slot ownership and bus spin locks between core processes of one board, started by the
// board launcher: a race for one slot, a lock byte that nobody will ever give back, and
// four cores counting one shared word under a bus lock. The cores are this executable
// again, each running one disabled case; they meet in the scratch words of the board's
// base-module object.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include "bus_launch.hpp"
#include "ktest_boot.h"
#include "vtstd.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_xpb_sim.h"

namespace {

using bustest::lines;
using bustest::meet;
using bustest::say;
using bustest::scratch;


constexpr unsigned kArrived = 0, kDone = 1, kCounter = 2, kHeldByNobody = 3;
constexpr unsigned kSlot = 3;
constexpr int kIncrements = 100000;
constexpr unsigned kTaken = 4, kForeignTried = 5;

bustest::Launch launch(unsigned cores, const std::string& child) {
  return bustest::launch(cores, {std::to_string(kSlot) + "=VT6230"}, child);
}

// ---- the cores ----------------------------------------------------------------------------

TEST(Core, DISABLED_ClaimTheSlot) {
  ktest_boot();
  ASSERT_TRUE(xpb_is_multicore());
  ASSERT_TRUE(meet(kArrived));
  int result = xpb_occupy_slot(kSlot);
  ASSERT_TRUE(meet(kDone));
  int me = xpb_get_core_id();
  uint32_t owner = xpb_read_slot_owner(kSlot);
  // The loser cannot free what it does not own; the winner claims again.
  int again = result == 0 ? xpb_occupy_slot(kSlot) : (xpb_free_slot(kSlot), xpb_occupy_slot(kSlot));
  say("claim core=" + std::to_string(me) + " result=" + std::to_string(result) + " owner=" + std::to_string(owner) +
      " again=" + std::to_string(again) + " after=" + std::to_string(xpb_read_slot_owner(kSlot)));
}

// The second core takes the slot-owner lock and ends without giving it back; the first
// waits for it for one second of its (stepped) clock.
TEST(Core, DISABLED_LockHeldByNobody) {
  ktest_boot();
  if (xpb_get_core_id() == 2) {
    ASSERT_EQ(xpb_spin_lock(&xpb_spinlock_slot_owner), 0);
    __atomic_store_n(&scratch(kHeldByNobody), 1u, __ATOMIC_RELEASE);
    return;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!__atomic_load_n(&scratch(kHeldByNobody), __ATOMIC_ACQUIRE) && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  ASSERT_TRUE(sim_clock_is_stepped());
  sim_clock_set_read_increment(1000);  // each read of the clock: 1 us
  ts_timestamp_struct before, after;
  ts_timestamp_read(&before);
  int result = xpb_occupy_slot(kSlot);
  ts_timestamp_read(&after);
  double waited = ts_timestamp_interval(&before, &after);
  char text[160];
  std::snprintf(text, sizeof text, "timeout result=%d byte=%d owner=%u waited=%s other=%d", result,
                xpb_spinlock_slot_owner, xpb_read_slot_owner(kSlot), waited > 1.0 && waited < 1.01 ? "1s" : "wrong",
                xpb_spin_lock(&xpb_spinlock_int_line));
  xpb_spin_unlock(&xpb_spinlock_int_line);
  say(text);
}

// Core 2 holds the interrupt-line lock; core 1's release must not free it. Only core 2's
// own release does.
TEST(Core, DISABLED_ReleaseByANonHolder) {
  ktest_boot();
  if (xpb_get_core_id() == 2) {
    ASSERT_EQ(xpb_spin_lock(&xpb_spinlock_int_line), 0);
    __atomic_store_n(&scratch(kTaken), 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(bustest::wait_for(kForeignTried));
    uint8_t before = xpb_spinlock_int_line;
    xpb_spin_unlock(&xpb_spinlock_int_line);
    say("holder before=" + std::to_string(before) + " after=" + std::to_string(xpb_spinlock_int_line) +
        " holder=" + std::to_string(xpb_spinlock_holder[1]));
    return;
  }
  ASSERT_TRUE(bustest::wait_for(kTaken));
  xpb_spin_unlock(&xpb_spinlock_int_line);
  say("foreign byte=" + std::to_string(xpb_spinlock_int_line) + " holder=" + std::to_string(xpb_spinlock_holder[1]) +
      " refused=" + std::to_string(xpb_spinlock_refused_unlocks));
  __atomic_store_n(&scratch(kForeignTried), 1u, __ATOMIC_RELEASE);
}

TEST(Core, DISABLED_CountUnderTheLock) {
  ktest_boot();
  ASSERT_TRUE(meet(kArrived));
  volatile uint32_t& word = scratch(kCounter);
  unsigned timeouts = 0;
  for (int i = 0; i < kIncrements; ++i) {
    while (xpb_spin_lock(&xpb_spinlock_int_line) != 0) ++timeouts;  // a time-out takes nothing
    uint32_t v = word;
    word = v + 1;
    xpb_spin_unlock(&xpb_spinlock_int_line);
  }
  ASSERT_TRUE(meet(kDone));
  say("count core=" + std::to_string(xpb_get_core_id()) + " total=" + std::to_string(word) +
      " timeouts=" + std::to_string(timeouts));
}

// ---- the board ----------------------------------------------------------------------------

TEST(MultiCore, OneCoreWinsASlotAndTheOtherLearnsItsOwner) {
  bustest::Launch r = launch(2, "DISABLED_ClaimTheSlot");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto claims = lines(r.out, std::regex("claim core=([12]) result=(-?\\d+) owner=(\\d+) again=(-?\\d+) after=(\\d+)"));
  ASSERT_EQ(claims.size(), 2u) << r.out;
  int winners = 0;
  int winner = 0;
  for (const auto& c : claims)
    if (c[2] == "0") {
      ++winners;
      winner = std::stoi(c[1]);
    }
  ASSERT_EQ(winners, 1) << r.out;
  for (const auto& c : claims) {
    int core = std::stoi(c[1]);
    EXPECT_EQ(std::stoi(c[3]), winner);
    EXPECT_EQ(std::stoi(c[5]), winner);
    if (core == winner) {
      EXPECT_EQ(c[4], "0");
    } else {
      EXPECT_EQ(std::stoi(c[2]), winner) << "the loser learns the owner";
      EXPECT_EQ(std::stoi(c[4]), winner);
    }
  }
}

TEST(MultiCore, ALockHeldByNobodyTimesOutAndStaysTaken) {
  bustest::Launch r = launch(2, "DISABLED_LockHeldByNobody");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("timeout result=-57 byte=0 owner=0 waited=1s other=0"), std::string::npos) << r.out;
}

TEST(MultiCore, OnlyTheHolderReleasesABusLock) {
  bustest::Launch r = launch(2, "DISABLED_ReleaseByANonHolder");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("foreign byte=0 holder=2 refused=1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("holder before=0 after=1 holder=0"), std::string::npos) << r.out;
}

TEST(MultiCore, FourCoresCountExactlyUnderABusLock) {
  bustest::Launch r = launch(4, "DISABLED_CountUnderTheLock");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto counts = lines(r.out, std::regex("count core=([1-4]) total=(\\d+) timeouts=(\\d+)"));
  ASSERT_EQ(counts.size(), 4u) << r.out;
  for (const auto& c : counts) EXPECT_EQ(c[2], std::to_string(4 * kIncrements)) << r.out;
}

}  // namespace
