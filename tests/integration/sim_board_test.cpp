// A board process and a host process through board memory: the host finds the board in
// the directory, steps its clock, reads its tick counter and stops it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The skeleton image with its board name and clock mode.
class BoardProcess : public zpr::test::BoardProcess {
 public:
  BoardProcess(const std::string& name, const std::string& clock)
      : zpr::test::BoardProcess(ZPR_SKELETON_BOARD, {"ZPR_BOARD=" + name, "ZPR_CLOCK=" + clock, "ZPR_TICK_HZ=1000"}) {}
};

std::optional<zpr::BoardEntry> waitForBoard(const zpr::BoardDirectory& dir, const std::string& name) {
  for (int i = 0; i < 400; ++i) {
    if (auto e = dir.find(name)) return e;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Memory objects are named machine-wide: names of this process, so that another run of
// the test elsewhere on the machine cannot take them over.
const std::string kSteppedBoard = "it-stepped-" + std::to_string(getpid());
const std::string kRealtimeBoard = "it-rt-" + std::to_string(getpid());

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-it-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

TEST_F(SimBoard, SteppedTicksAreExactlyTheOnesAskedForAndStopIsAnswered) {
  BoardProcess board(kSteppedBoard, "stepped");
  ASSERT_GT(board.pid(), 0);
  zpr::BoardDirectory dir;
  auto entry = waitForBoard(dir, kSteppedBoard);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->pid, board.pid());
  EXPECT_EQ(entry->type, "VT3626");
  auto mem = zpr::BoardMemory::open(*entry);
  for (int i = 0; i < 400 && !(mem.ctlReady() && mem.ctl().image_anchor); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(mem.ctl().image_anchor, 0u);
  const uint32_t ticks = mem.ctl().image_anchor + 4;
  for (int i = 0; i < 400 && mem.read32(mem.ctl().image_anchor + 12) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(mem.read32(ticks), 0u);

  for (uint32_t n : {1u, 7u, 250u}) {
    uint32_t before = mem.read32(ticks);
    uint32_t target = mem.requestSteps(n);
    ASSERT_TRUE(mem.waitSteps(target, 20s));
    EXPECT_EQ(mem.read32(ticks) - before, n);
  }
  // The same byte through the uncached alias.
  EXPECT_EQ(mem.read32(ticks | ZPR_VT3626_UNCACHED_BIT), mem.read32(ticks));

  EXPECT_EQ(mem.requestStop(20s), zpr::StopResult::Acknowledged);
  int status = board.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(dir.find(kSteppedBoard));
  EXPECT_FALSE(fs::exists(runtime_ / "boards" / kSteppedBoard));
}

TEST_F(SimBoard, RealTimeCounterAdvancesAndAKilledBoardIsDropped) {
  BoardProcess board(kRealtimeBoard, "realtime");
  zpr::BoardDirectory dir;
  auto entry = waitForBoard(dir, kRealtimeBoard);
  ASSERT_TRUE(entry);
  auto mem = zpr::BoardMemory::open(*entry);
  for (int i = 0; i < 400 && mem.ctl().image_anchor == 0; ++i) std::this_thread::sleep_for(10ms);
  const uint32_t ticks = mem.ctl().image_anchor + 4;
  uint32_t first = mem.read32(ticks);
  uint32_t later = first;
  for (int i = 0; i < 500 && later < first + 5; ++i) {
    std::this_thread::sleep_for(10ms);
    later = mem.read32(ticks);
  }
  EXPECT_GE(later, first + 5);

  board.killHard();
  EXPECT_TRUE(fs::exists(runtime_ / "boards" / kRealtimeBoard));  // left behind by the kill
  EXPECT_FALSE(dir.find(kRealtimeBoard));
  EXPECT_FALSE(fs::exists(runtime_ / "boards" / kRealtimeBoard));  // and cleaned on sight,
  EXPECT_FALSE(fs::exists("/dev/shm" + entry->shm));               // its memory object with it
  // A new board of the same name starts over the stale memory object.
  BoardProcess again(kRealtimeBoard, "stepped");
  auto entry2 = waitForBoard(dir, kRealtimeBoard);
  ASSERT_TRUE(entry2);
  EXPECT_EQ(entry2->pid, again.pid());
  auto mem2 = zpr::BoardMemory::open(*entry2);
  EXPECT_EQ(mem2.requestStop(20s), zpr::StopResult::Acknowledged);
  EXPECT_EQ(again.wait(), 0);
}

}  // namespace
