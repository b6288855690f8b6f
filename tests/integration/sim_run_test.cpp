// Runs of the stepped clock on the frame's test image, driven by zprboard in a process of
// its own: a step is done only when the timer task it released has ended, a run to a
// model time ends there, a free run ends when cancelled; and step-timer expiries that the
// host's kernel merged (the stall seam) reach the kernel's overrun check one by one.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "child_process.hpp"
#include "frame_board.hpp"

namespace {

using frametest::FrameBoard;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using childproc::symbols;

struct Tool {
  int status;
  std::string out;
};

Tool zprboard(const fs::path& runtime, const std::string& args) {
  std::string command = "ZPR_RUNTIME_DIR='" + runtime.string() + "' '" ZPRBOARD_EXE "' " + args + " 2>&1";
  Tool t{-1, ""};
  FILE* p = popen(command.c_str(), "r");
  if (!p) return t;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) t.out += buf;
  t.status = pclose(p);
  return t;
}

class SimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-simrun-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    sym_ = symbols(ZPR_FRAME_PROBE_BOARD);
    ASSERT_TRUE(sym_.count("pMbi_TIMERA_OType") && sym_.count("pMbi_TIMERA_OMax") && sym_.count("pMbi_TIMERA_OCnt"));
  }
  void TearDown() override { fs::remove_all(runtime_); }

  std::unique_ptr<FrameBoard> boot(const std::string& scenario, const std::vector<std::string>& env = {}) {
    auto board = std::make_unique<FrameBoard>(scenario, runtime_, env);
    EXPECT_TRUE(board->ready()) << board->log();
    if (!board->ready()) return nullptr;
    EXPECT_TRUE(board->waitFor([&] { return board->int32(FPV_LAST_SIM_STATE) == 2; })) << board->log();
    memory_ = &board->memory();
    return board;
  }
  // A field of the timer task through the frame's pointer to it.
  std::uint32_t taskField(const char* pointer) const { return memory_->read32(memory_->read32(sym_.at(pointer))); }
  void setTaskField(const char* pointer, std::uint32_t v) const {
    memory_->storeRelease32(memory_->read32(sym_.at(pointer)), v);
  }

  fs::path runtime_;
  std::map<std::string, std::uint32_t> sym_;
  const zpr::BoardMemory* memory_ = nullptr;
};

TEST_F(SimRun, StepsAreLockStepAndRunsEndWhereTheyWereAsked) {
  auto b = boot("lockstep");
  ASSERT_TRUE(b);
  const std::uint32_t updates = b->updatesDone();
  const double calls = b->realAt(FPV_TASK_CALLS_PTR);
  const std::uint64_t releases = memory_->stepFigures().releases;

  // Each step's task run ends before the next step: 500 at once, none an overrun.
  Tool t = zprboard(runtime_, "step -t 60000 " + b->name() + " 500");
  ASSERT_EQ(t.status, 0) << t.out;
  EXPECT_EQ(b->updatesDone() - updates, 500u);
  EXPECT_EQ(b->realAt(FPV_TASK_CALLS_PTR) - calls, 500.0);
  EXPECT_EQ(memory_->stepFigures().releases - releases, 500u);
  EXPECT_EQ(memory_->stepFigures().overruns, 0u);
  EXPECT_EQ(taskField("pMbi_TIMERA_OCnt"), 0u);
  EXPECT_EQ(b->count(1, 502), 0u) << b->log();

  for (double until : {1.25, 3.0}) {
    t = zprboard(runtime_, "run -t 60000 " + b->name() + " until " + std::to_string(until));
    ASSERT_EQ(t.status, 0) << t.out;
    EXPECT_NEAR(b->realAt(FPV_CURRENT_TIME_PTR), until, 1e-9) << t.out;
  }
  // Already there: ends at once without a step.
  t = zprboard(runtime_, "run " + b->name() + " until 2.5");
  EXPECT_EQ(t.out, "ended steps=0\n");
  t = zprboard(runtime_, "run -t 60000 " + b->name() + " steps 250");
  EXPECT_EQ(t.out, "ended steps=250\n");
  EXPECT_NEAR(b->realAt(FPV_CURRENT_TIME_PTR), 3.25, 1e-9);

  // Free running until cancelled; then the clock stands.
  const std::uint32_t id = memory_->startRun(ZPR_RUN_FREE);
  ASSERT_TRUE(b->waitFor([&] { return b->realAt(FPV_CURRENT_TIME_PTR) > 3.5; }));
  memory_->cancelRun();
  auto result = memory_->waitRun(id, 20s);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, static_cast<std::uint32_t>(ZPR_RUN_CANCELLED));
  const double stood = b->realAt(FPV_CURRENT_TIME_PTR);
  EXPECT_NEAR(stood, 3.25 + result->steps * 0.001, 1e-9);
  ASSERT_TRUE(b->passes(3));
  EXPECT_EQ(b->realAt(FPV_CURRENT_TIME_PTR), stood);
  EXPECT_EQ(memory_->stepFigures().overruns, 0u);
  EXPECT_EQ(b->count(1, 502), 0u) << b->log();
  EXPECT_EQ(memory_->requestStop(20s), zpr::StopResult::Acknowledged);
}

// The stall seam keeps the CPU away for 3.5 periods at the 10th expiry: three expiries
// merge into that one and are delivered as releases of their own, which find the timer
// task still running: the kernel's overrun check of its type sees each. The CPU was at
// rest when that expiry fell due, so the board counts a host stall, the overruns as its
// doing, and names it after the frame's overrun report.
TEST_F(SimRun, MergedExpiriesReachTheOverrunCheckOneByOne) {
  struct Case {
    const char* name;
    std::uint32_t type, limit;
    double runs;     // task runs after 30 steps
    size_t stopped;  // the frame's "Task Overrun" reports
  };
  for (const Case& c : {Case{"count", 0, 1, 30, 0}, Case{"queue", 2, 3, 33, 0}, Case{"stop", 1, 1, 10, 1}}) {
    SCOPED_TRACE(c.name);
    auto b = boot(std::string("stall-") + c.name, {"ZPR_SIM_STALL=10:3.5"});
    ASSERT_TRUE(b);
    setTaskField("pMbi_TIMERA_OType", c.type);
    setTaskField("pMbi_TIMERA_OMax", c.limit);
    auto id = memory_->startRun(ZPR_RUN_STEPS, 30);
    auto result = memory_->waitRun(id, 60s);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->steps, 30u);
    const zpr::StepFigures f = memory_->stepFigures();
    EXPECT_EQ(f.releases, 33u);
    EXPECT_EQ(f.overruns, 3u);
    EXPECT_EQ(f.worstLatenessNs, 3500000u);
    EXPECT_EQ(f.hostStalls, 1u);
    EXPECT_EQ(f.hostStallWorstNs, 3500000u);
    EXPECT_EQ(f.hostStallTotalNs, 3500000u);
    EXPECT_EQ(f.overrunsInStall, 3u);
    EXPECT_EQ(taskField("pMbi_TIMERA_OCnt"), c.type == 1 ? 1u : 3u);
    EXPECT_EQ(b->realAt(FPV_TASK_CALLS_PTR), c.runs);
    ASSERT_TRUE(b->passes(2));
    EXPECT_EQ(b->count(1, 502), c.stopped) << b->log();
    const bool named =
        b->log().find("the overrun followed a host stall: release 10 came 3.500 ms late") != std::string::npos;
    EXPECT_EQ(named, c.stopped != 0) << b->log();
    Tool t = zprboard(runtime_, "stats " + b->name());
    EXPECT_NE(
        t.out.find("host_stalls=1 host_stall_worst_us=3500.0 host_stall_total_us=3500.0 overruns_in_host_stall=3"),
        std::string::npos)
        << t.out;
  }
}

// A step that takes one and a half periods of board time itself: the next expiry falls due
// inside it, the kernel's check stops the model, and no host stall is counted or named.
TEST_F(SimRun, AnOverrunOfTheBoardsOwnStepIsNoHostStall) {
  auto b = boot("long-step");
  ASSERT_TRUE(b);
  setTaskField("pMbi_TIMERA_OType", 1);
  ASSERT_TRUE(b->steps(5));
  b->requestLongStep(1500000);
  auto id = memory_->startRun(ZPR_RUN_STEPS, 5);
  ASSERT_TRUE(memory_->waitRun(id, 60s));
  ASSERT_TRUE(b->passes(2));
  EXPECT_EQ(b->count(1, 502), 1u) << b->log();
  EXPECT_EQ(taskField("pMbi_TIMERA_OCnt"), 1u);
  const zpr::StepFigures f = memory_->stepFigures();
  EXPECT_EQ(f.hostStalls, 0u);
  EXPECT_EQ(f.overrunsInStall, 0u);
  EXPECT_EQ(b->log().find("host stall"), std::string::npos) << b->log();
}

}  // namespace
