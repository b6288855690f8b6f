// Time stamps in the named shared memory: entries by board address, the service's device
// list, and readers in other processes that attach and detach while the service runs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtETS.h"

namespace {

using VtNETS::code;

struct Pool {
  VtCErrorListPool pool{3, 20, 4, 300, 0};
  operator VtCErrorListPool&() { return pool; }
  bool has(std::uint32_t c) const {
    for (std::uint32_t i = 1; i <= pool.getNumberOfUsedEntries(); ++i)
      if (pool.getError(i) && pool.getError(i)->getErrorCode() == c) return true;
    return false;
  }
};

// Runs the test ReaderProcess in a new process of this program, a reader of its own:
// "none" expects no entry for the board, a number that entry's handle. Its exit status.
int reader(const std::string& expected) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("ZPR_ETS_READER", expected.c_str(), 1);
    ::execl("/proc/self/exe", "reader", "--gtest_filter=TimeStamps.ReaderProcess", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

constexpr std::uint32_t kBoard = 0x0300000A;

class TimeStamps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Memory of this run's own, apart from other runs of the machine; a reader process
    // started by a test keeps the instance of the test.
    ::setenv("ZPR_ETS_INSTANCE", (".t" + std::to_string(::getpid())).c_str(), 0);
  }
};

// The reader's side, run in its own process by reader().
TEST_F(TimeStamps, ReaderProcess) {
  const char* expected = std::getenv("ZPR_ETS_READER");
  if (!expected) GTEST_SKIP() << "run by the other tests in a process of its own";
  Pool p;
  ASSERT_EQ(VTETS_initAP(p), 0);
  std::uint32_t major = 0, minor = 0, handle = 7;
  ASSERT_TRUE(VtCETSShmem::instance().getShmemVersion(p, &major, &minor));
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 1u);
  if (std::string(expected) == "none") {
    EXPECT_EQ(VTETS_getHandle(p, kBoard, &handle), -1);
    EXPECT_EQ(handle, 0u);
    EXPECT_TRUE(p.has(code(1, 1)));
  } else {
    ASSERT_EQ(VTETS_getHandle(p, kBoard, &handle), 0);
    EXPECT_EQ(handle, std::stoul(expected));
    std::uint64_t host = 0, board = 0;
    EXPECT_EQ(VTETS_getTimestamp(p, handle, &host, &board), -2) << "nothing measured yet";
  }
  EXPECT_EQ(VTETS_deinitAP(p), 0);
}

TEST_F(TimeStamps, AReaderBeforeAnyServiceMakesAValidEmptyMemory) { EXPECT_EQ(reader("none"), 0); }

TEST_F(TimeStamps, EntriesCountTheirUsersAndEntryZeroIsNeverUsed) {
  Pool p;
  VtCETSShmem shmem;
  ASSERT_TRUE(shmem.init(p, VtNETS::EntryCount));
  const std::uint32_t a = shmem.createTSEntry(p, 0x0200000A);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(shmem.createTSEntry(p, 0x0200000A), a);
  EXPECT_EQ(shmem.getInstanceCounter(p, a), 2u);
  EXPECT_EQ(shmem.getRemoteIP(p, a), 0x0200000Au);
  VtETSTimestamp host{}, board{};
  double rate = 1;
  ASSERT_TRUE(shmem.getTimestamp(p, a, &host, &board, &rate));
  EXPECT_EQ(host.seconds, 0xFEFEFEFEu);
  EXPECT_EQ(rate, 0.0);
  EXPECT_TRUE(shmem.deleteTSEntry(p, a));
  EXPECT_EQ(shmem.getIndexByIP(p, 0x0200000A), a);
  EXPECT_TRUE(shmem.deleteTSEntry(p, a));
  EXPECT_EQ(shmem.getIndexByIP(p, 0x0200000A), 0u);
  EXPECT_TRUE(p.has(code(0, 8)));
  for (std::uint32_t bad : {0u, VtNETS::EntryCount}) {
    Pool q;
    EXPECT_FALSE(shmem.deleteTSEntry(q, bad));
    EXPECT_TRUE(q.has(code(0, 7))) << bad;
  }
  EXPECT_TRUE(shmem.deinit(p));
}

TEST_F(TimeStamps, TheServiceKeepsOneEntryPerBoardAndReadersDetachWithoutRemovingIt) {
  Pool p;
  ASSERT_EQ(VTETS_init(p), 0);
  std::uint32_t first = 0, second = 0;
  ASSERT_EQ(VTETS_connectDevice(p, kBoard, &first), 0);
  ASSERT_EQ(VTETS_connectDevice(p, kBoard, &second), 0);
  EXPECT_EQ(first, second);
  // Two readers one after the other: the first one's detach leaves the memory.
  EXPECT_EQ(reader(std::to_string(first)), 0);
  EXPECT_EQ(reader(std::to_string(first)), 0);
  EXPECT_EQ(VTETS_disconnectDevice(p, first), 0);
  std::uint32_t handle = 0;
  EXPECT_EQ(VTETS_getHandle(p, kBoard, &handle), 0) << "one connection is left";
  EXPECT_EQ(VTETS_disconnectDevice(p, first), 0);
  EXPECT_EQ(VTETS_getHandle(p, kBoard, &handle), -1);
  Pool q;
  EXPECT_EQ(VTETS_disconnectDevice(q, first), -1);
  EXPECT_EQ(VTETS_disconnectDevice(q, 0), -1);
  EXPECT_TRUE(q.has(code(1, 0)));
  EXPECT_EQ(VTETS_deinit(p), 0);
}

}  // namespace
