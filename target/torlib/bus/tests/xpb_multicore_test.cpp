// Slot ownership and bus spin locks between core processes of one board, started by the
// board launcher: a race for one slot, a lock byte that nobody will ever give back, and
// four cores counting one shared word under a bus lock. The cores are this executable
// again, each running one disabled case; they meet in the scratch words of the board's
// base-module object.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ktest_boot.h"
#include "vtstd.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_xpb_sim.h"

extern char** environ;

namespace {

constexpr unsigned kArrived = 0, kDone = 1, kCounter = 2, kHeldByNobody = 3;
constexpr unsigned kSlot = 3;
constexpr int kIncrements = 100000;

volatile uint32_t& scratch(unsigned i) {
  return *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(sim_basemod_object()) + ZPR_BM_SCRATCH + 4 * i);
}

// Counts this core in at word w and waits (bounded, in real time) for all cores.
bool meet(unsigned w) {
  __atomic_add_fetch(&scratch(w), 1u, __ATOMIC_ACQ_REL);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (__atomic_load_n(&scratch(w), __ATOMIC_ACQUIRE) < sim_basemod_cores()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void say(const std::string& line) {
  std::string l = line + "\n";
  ASSERT_EQ(write(1, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

struct Launch {
  int exit_code = -1;
  std::string out;
};

Launch launch(unsigned cores, const std::string& child) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::vector<std::string> args = {ZPR_BOARD_LAUNCHER,
                                   "-n",
                                   std::to_string(cores),
                                   "-s",
                                   std::to_string(kSlot) + "=VT6230",
                                   "--",
                                   self,
                                   "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=Core." + child};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Launch r;
  int p[2];
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, ZPR_BOARD_LAUNCHER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t got;
    while ((got = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  close(p[0]);
  return r;
}

std::vector<std::smatch> lines(const std::string& out, const std::regex& re) {
  std::vector<std::smatch> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back(*it);
  return found;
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
  Launch r = launch(2, "DISABLED_ClaimTheSlot");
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
  Launch r = launch(2, "DISABLED_LockHeldByNobody");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("timeout result=-57 byte=0 owner=0 waited=1s other=0"), std::string::npos) << r.out;
}

TEST(MultiCore, FourCoresCountExactlyUnderABusLock) {
  Launch r = launch(4, "DISABLED_CountUnderTheLock");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto counts = lines(r.out, std::regex("count core=([1-4]) total=(\\d+) timeouts=(\\d+)"));
  ASSERT_EQ(counts.size(), 4u) << r.out;
  for (const auto& c : counts) EXPECT_EQ(c[2], std::to_string(4 * kIncrements)) << r.out;
}

}  // namespace
