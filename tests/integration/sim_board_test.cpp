// A board process and a host process through board memory: the host finds the board in
// the directory, steps its clock, reads its tick counter and stops it.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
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
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The skeleton image with its board name and clock mode.
class BoardProcess : public zpr::test::BoardProcess {
 public:
  BoardProcess(const std::string& name, const std::string& clock, std::vector<std::string> env = {})
      : zpr::test::BoardProcess(ZPR_SKELETON_BOARD,
                                with(env, {"ZPR_BOARD=" + name, "ZPR_CLOCK=" + clock, "ZPR_TICK_HZ=1000"})) {}

 private:
  static std::vector<std::string> with(std::vector<std::string> env, const std::vector<std::string>& more) {
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
};

// The skeleton's record: magic, ticks, rate, running, locked stretches, most clock ticks
// within one stretch.
struct Record {
  const zpr::BoardMemory& mem;
  uint32_t at;
  uint32_t word(int i) const { return mem.read32(at + 4 * i); }
  uint32_t ticks() const { return word(1); }
  bool running() const { return word(3) != 0; }
};

Record waitForRecord(const zpr::BoardMemory& mem) {
  for (int i = 0; i < 400 && !(mem.ctlReady() && mem.ctl().image_anchor); ++i) std::this_thread::sleep_for(10ms);
  Record r{mem, mem.ctlReady() ? mem.ctl().image_anchor : 0u};
  for (int i = 0; r.at && i < 400 && !r.running(); ++i) std::this_thread::sleep_for(10ms);
  return r;
}

std::optional<zpr::BoardEntry> waitForBoard(const zpr::BoardDirectory& dir, const std::string& name) {
  for (int i = 0; i < 400; ++i) {
    if (auto e = dir.find(name)) return e;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Memory objects are named machine-wide: names of this process, so that another run of
// the test elsewhere on the machine cannot take them over.
const std::string kSteppedBoard = zpr::test::boardName("st");
const std::string kRealtimeBoard = zpr::test::boardName("rt");
const std::string kLockedBoard = zpr::test::boardName("lk");

class SimBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-it-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  // The boards are gone by now (killed if a test left them running); so are the objects
  // they may have left behind.
  void TearDown() override {
    fs::remove_all(runtime_);
    for (const auto& name : {kSteppedBoard, kRealtimeBoard, kLockedBoard}) shm_unlink((ZPR_SHM_PREFIX + name).c_str());
  }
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

// A background that never comes to its idle point is stepped from outside; its sections
// with interrupts off, however long the host keeps the CPU away in them, see no step's
// time pass: the steps come between them.
TEST_F(SimBoard, StepsFromOutsideNeverMoveTheClockUnderInterruptsOff) {
  BoardProcess board(kLockedBoard, "stepped", {"ZPR_SKELETON_LOCKED_US=3000"});
  zpr::BoardDirectory dir;
  auto entry = waitForBoard(dir, kLockedBoard);
  ASSERT_TRUE(entry);
  auto mem = zpr::BoardMemory::open(*entry);
  Record r = waitForRecord(mem);
  ASSERT_TRUE(r.at && r.running());
  const uint32_t before = r.ticks(), stretches = r.word(4);
  ASSERT_TRUE(mem.waitSteps(mem.requestSteps(20), 60s));
  EXPECT_EQ(r.ticks() - before, 20u);
  EXPECT_GT(r.word(4), stretches);
  EXPECT_EQ(r.word(5), 0u) << "clock ticks within one stretch with interrupts off";
  EXPECT_EQ(mem.requestStop(20s), zpr::StopResult::Acknowledged);
  EXPECT_EQ(board.wait(), 0);
}

// Words a host has the simulator write into the image before it runs: anything but aligned
// 32-bit values inside the image's data ends the board before it starts.
TEST_F(SimBoard, ImageWordsOutsideTheDataOrMalformedAreRefused) {
  for (const char* words : {"0x10=1", "0x400001=1", "0x700000=1", "0x400000", "0x400000=0x100000000", "0x400000=1,x"}) {
    SCOPED_TRACE(words);
    BoardProcess board(kLockedBoard, "stepped", {std::string("ZPR_IMAGE_WORDS=") + words});
    const auto status = board.waitFor(20s);
    ASSERT_TRUE(status) << "the board runs";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 70) << *status;
  }
}

// Two runs of one test in two worktrees: the same board name under two runtime
// directories. The second board must not take the first one's memory object over.
TEST_F(SimBoard, ABoardOfANameInUseUnderAnotherRuntimeDirectoryIsRefused) {
  BoardProcess first(kLockedBoard, "stepped");
  zpr::BoardDirectory dir;
  auto entry = waitForBoard(dir, kLockedBoard);
  ASSERT_TRUE(entry);
  auto mem = zpr::BoardMemory::open(*entry);
  Record r = waitForRecord(mem);
  ASSERT_TRUE(r.at && r.running());

  const fs::path elsewhere = runtime_ / "other-worktree";
  BoardProcess second(kLockedBoard, "stepped", {"ZPR_RUNTIME_DIR=" + elsewhere.string()});
  const auto status = second.waitFor(20s);
  ASSERT_TRUE(status) << "the second board runs";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
  EXPECT_FALSE(fs::exists(elsewhere / "boards" / kLockedBoard));
  struct stat object {};
  ASSERT_EQ(::stat(("/dev/shm" + entry->shm).c_str(), &object), 0);
  EXPECT_EQ(object.st_ino, entry->shmId);  // still the first board's object
  const uint32_t before = r.ticks();
  ASSERT_TRUE(mem.waitSteps(mem.requestSteps(3), 20s));
  EXPECT_EQ(r.ticks() - before, 3u);

  // Once the first board has ended, the name is free again.
  EXPECT_EQ(mem.requestStop(20s), zpr::StopResult::Acknowledged);
  EXPECT_EQ(first.wait(), 0);
  BoardProcess third(kLockedBoard, "stepped", {"ZPR_RUNTIME_DIR=" + elsewhere.string()});
  zpr::BoardDirectory other(elsewhere / "boards");
  auto entry3 = waitForBoard(other, kLockedBoard);
  ASSERT_TRUE(entry3);
  auto mem3 = zpr::BoardMemory::open(*entry3);
  EXPECT_EQ(mem3.requestStop(20s), zpr::StopResult::Acknowledged);
  EXPECT_EQ(third.wait(), 0);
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

// In real time the stall seam keeps the CPU away for 3.5 periods at the 20th expiry, as a
// host that does not run the board would: a host stall of that length at least, and the
// expiries it merged counted as overruns of the stall (the host may add stalls of its own).
TEST_F(SimBoard, ARealTimeStallIsCountedAsTheHosts) {
  BoardProcess board(kRealtimeBoard, "realtime", {"ZPR_SIM_STALL=20:3.5"});
  zpr::BoardDirectory dir;
  auto entry = waitForBoard(dir, kRealtimeBoard);
  ASSERT_TRUE(entry);
  auto mem = zpr::BoardMemory::open(*entry);
  for (int i = 0; i < 1000 && !(mem.ctlReady() && mem.stepFigures().releases >= 40); ++i)
    std::this_thread::sleep_for(10ms);
  const zpr::StepFigures f = mem.stepFigures();
  ASSERT_GE(f.releases, 40u);
  EXPECT_GE(f.hostStalls, 1u);
  EXPECT_GE(f.hostStallWorstNs, 3500000u);
  EXPECT_GE(f.hostStallTotalNs, f.hostStallWorstNs);
  EXPECT_GE(f.overrunsInStall, 3u);
  EXPECT_LE(f.overrunsInStall, f.overruns);
  EXPECT_EQ(mem.requestStop(20s), zpr::StopResult::Acknowledged);
  EXPECT_EQ(board.wait(), 0);
}

}  // namespace
