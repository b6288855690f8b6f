// Power cuts on the VT3615's flash: for every chip operation k of an allocation of three
// blocks and of their release, the board is ended by SIGKILL at the midpoint of operation
// k; a board started again on the same file must find it sound (or report the one scan
// error left to the operator) through a scan that repairs what the cut left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "child_process.hpp"

namespace fs = std::filesystem;

namespace {

struct Outcome {
  int status = -1;  // exit status, or -signal
  std::string out;
};

Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
  const pid_t pid = childproc::spawn(args, env, log);
  Outcome r;
  if (pid <= 0) return r;
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1000;
  r.out = childproc::slurp(log);
  return r;
}

Outcome image(const std::string& mode, const fs::path& flash, uint32_t cut, const fs::path& log) {
  std::vector<std::string> env = {"ZPR_VT3615_FLASH=" + flash.string()};
  if (cut) env.push_back("ZPR_VT3615_FLASH_CUT=" + std::to_string(cut));
  return run({ZPR_VT3615_FLASH_IMAGE, mode}, env, log);
}

struct FlashCut : testing::Test {
  fs::path dir;
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zpr_flash_cut_" + std::to_string(getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Every cut of `mode`, each on a copy of `start` (none: a new medium).
  void sweep(const std::string& mode, const fs::path& start) {
    int cuts = 0;
    for (uint32_t k = 1; k < 64; ++k) {
      SCOPED_TRACE(mode + " cut at operation " + std::to_string(k));
      const fs::path flash = dir / "cut.img";
      fs::remove(flash);
      if (!start.empty()) fs::copy_file(start, flash);
      const Outcome cut = image(mode, flash, k, dir / "cut.log");
      if (cut.status == 0) {
        EXPECT_GT(cuts, 5) << "the operation needs several chip operations";
        return;
      }
      ASSERT_EQ(cut.status, -SIGKILL) << cut.out;
      ++cuts;
      const Outcome after = image("check", flash, 0, dir / "check.log");
      EXPECT_EQ(after.status, 0) << after.out;
      EXPECT_NE(after.out.find("check: "), std::string::npos) << after.out;
    }
    ADD_FAILURE() << mode << " was cut at every operation";
  }
};

TEST_F(FlashCut, EveryCutOfAnAllocationAndARelease) {
  sweep("malloc", {});
  const fs::path allocated = dir / "allocated.img";
  const Outcome made = image("malloc", allocated, 0, dir / "made.log");
  ASSERT_EQ(made.status, 0) << made.out;
  const Outcome sound = image("check", allocated, 0, dir / "sound.log");
  ASSERT_EQ(sound.status, 0) << sound.out;
  EXPECT_NE(sound.out.find("appl 1"), std::string::npos) << sound.out;
  sweep("free", allocated);
}

// The free count is what allocation can give: a chain of every counted free block is
// allocated whole, on a new medium and beside a stored chain, and the check finds no block
// free after it.
TEST_F(FlashCut, EveryCountedFreeBlockCanBeAllocated) {
  const struct {
    const char* what;
    std::vector<std::string> before;
  } rows[] = {{"new medium", {}}, {"beside a chain", {"malloc"}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path flash = dir / "fill.img";
    fs::remove(flash);
    for (const auto& mode : r.before) ASSERT_EQ(image(mode, flash, 0, dir / "before.log").status, 0);
    const Outcome filled = image("fill", flash, 0, dir / "fill.log");
    EXPECT_EQ(filled.status, 0) << filled.out;
    const Outcome after = image("check", flash, 0, dir / "check.log");
    EXPECT_EQ(after.status, 0) << after.out;
    EXPECT_NE(after.out.find(" free 0"), std::string::npos) << after.out;
  }
}

// The cut as a board description gives it: the launcher hands its "cut = <n>" line to the
// board's flash, which ends at that operation with the medium a cut given to the image
// directly leaves. A cut in the launcher's own environment is no description line and does
// not reach the board.
TEST_F(FlashCut, DescriptionCutLineReachesTheFlashThroughTheLauncher) {
  constexpr uint32_t k = 4;
  const fs::path direct = dir / "direct.img";
  ASSERT_EQ(image("malloc", direct, k, dir / "direct.log").status, -SIGKILL);
  const struct {
    const char* what;
    std::vector<std::string> lines, env;
    int status;  // the launcher's: 128 + the signal that ended the board
  } rows[] = {
      {"cut line", {"cut = " + std::to_string(k)}, {}, 128 + SIGKILL},
      {"cut only in the launcher's environment", {}, {"ZPR_VT3615_FLASH_CUT=" + std::to_string(k)}, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const fs::path flash = dir / "launched.img";
    fs::remove(flash);
    std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-p", "flash = " + flash.string()};
    for (const auto& line : r.lines) args.insert(args.end(), {"-p", line});
    args.insert(args.end(), {"--", ZPR_VT3615_FLASH_IMAGE, "malloc"});
    const Outcome launched = run(args, r.env, dir / "launched.log");
    ASSERT_EQ(launched.status, r.status) << launched.out;
    if (r.status == 0) {
      EXPECT_NE(launched.out.find("malloc: 0x"), std::string::npos) << launched.out;
      continue;
    }
    EXPECT_NE(launched.out.find("power cut at the midpoint of operation " + std::to_string(k)), std::string::npos)
        << launched.out;
    EXPECT_TRUE(childproc::slurp(flash) == childproc::slurp(direct)) << "the medium the direct cut leaves";
    const Outcome after = image("check", flash, 0, dir / "check.log");
    EXPECT_EQ(after.status, 0) << after.out;
  }
}

// A board on the real-time clock killed at random moments while it allocates and releases:
// each restart on the same file finds it sound.
TEST_F(FlashCut, RealTimeBoardKilledAtRandomMoments) {
  const fs::path flash = dir / "churn.img";
  std::srand(static_cast<unsigned>(getpid()));
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const fs::path log = dir / "churn.log";
    const pid_t pid = childproc::spawn({ZPR_VT3615_FLASH_IMAGE, "churn"},
                                       {"ZPR_VT3615_FLASH=" + flash.string(), "ZPR_CLOCK=realtime"}, log);
    ASSERT_GT(pid, 0);
    // Running first, so that the kill meets its flash work rather than its start.
    for (int i = 0; i < 2000 && childproc::slurp(log).find("churn: running") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::microseconds(500 + std::rand() % 20000));
    kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFSIGNALED(st)) << childproc::slurp(log);
    const Outcome after = image("check", flash, 0, dir / "check.log");
    ASSERT_EQ(after.status, 0) << after.out;
  }
}

// The image's record is programmed last: cut while the slave firmware is programmed, the
// slot holds a chain but no image, and the load refuses it.
TEST_F(FlashCut, CutDuringTheSlaveFirmwareLeavesNoImage) {
  const fs::path whole = dir / "whole.img";
  const Outcome burnt = image("burn", whole, 0, dir / "whole.log");
  ASSERT_EQ(burnt.status, 0) << burnt.out;
  unsigned error = 1, ops = 0;
  ASSERT_EQ(std::sscanf(burnt.out.c_str(), "burn: %u after %u operations", &error, &ops), 2) << burnt.out;
  const Outcome loaded = image("load", whole, 0, dir / "load.log");
  EXPECT_NE(loaded.out.find("load: 0"), std::string::npos) << loaded.out;
  // The record takes 7 buffered programs, the 8 KB of slave firmware 128 before them.
  const fs::path cut = dir / "cut.img";
  const Outcome partly = image("burn", cut, ops - 7 - 64, dir / "cut.log");
  ASSERT_EQ(partly.status, -SIGKILL) << partly.out;
  const Outcome refused = image("load", cut, 0, dir / "refused.log");
  EXPECT_NE(refused.out.find("load: 2"), std::string::npos) << refused.out;
  const Outcome sound = image("check", cut, 0, dir / "check.log");
  EXPECT_EQ(sound.status, 0) << sound.out;
}

// An image burnt is an image the next boot loads, wherever its payload ends: short of a
// block's end, at it (the slave firmware, if any, then starts the next block), past it, and
// at the end of a second block.
TEST_F(FlashCut, BurnAndLoadAgreeAroundTheBlockEnd) {
  constexpr uint32_t payload = 0x40000 - 96;  // a block's bytes after its header
  const struct {
    uint32_t bytes, slave;
  } rows[] = {{payload - 4, 0},       {payload, 0}, {payload + 4, 0}, {2 * payload, 0},
              {payload + 8192, 8192}, {2 * payload, 8192}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "payload " << r.bytes << " slave " << r.slave);
    const fs::path flash = dir / "sized.img";
    fs::remove(flash);
    const Outcome burnt =
        run({ZPR_VT3615_FLASH_IMAGE, "burn", std::to_string(r.bytes), std::to_string(r.slave)},
            {"ZPR_VT3615_FLASH=" + flash.string()}, dir / "burn.log");
    ASSERT_EQ(burnt.status, 0) << burnt.out;
    const Outcome loaded = image("load", flash, 0, dir / "load.log");
    EXPECT_NE(loaded.out.find("load: 0 error 0 slave " + std::to_string(r.slave) + "\n"), std::string::npos)
        << loaded.out;
    const Outcome sound = image("check", flash, 0, dir / "check.log");
    EXPECT_EQ(sound.status, 0) << sound.out;
  }
}

}  // namespace
