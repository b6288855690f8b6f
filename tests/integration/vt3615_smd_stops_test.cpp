// The VT3615's model image (smd_3615_sl) stopped by a step that overruns: the stall seam
// keeps the CPU away at one decrementer tick, so the ticks owed meanwhile come while the
// timer task runs with interrupts on. The frame reports the overrun and stops the model;
// the board's background goes on answering the host. An overrun the host chose only to
// count leaves the model running. The stall is the host's: the board counts it, names it
// after the overrun report and zprboard's stats show it; a long step of the board's own
// is no host stall.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "frame_probe.hpp"
#include "vt3615_board.hpp"

namespace {

using namespace vt3615test;

constexpr std::uint32_t kStop = 0, kRun = 2;
constexpr std::uint32_t kOvcCount = 0, kOvcCall = 1;

struct SmdStops : testing::Test {
  static Vt3615Board* board(const std::string& tag, const std::string& stall) {
    return new Vt3615Board(tag, {"restarts = 0", "firmware_version = 0x0205000F"}, {"ZPR_SIM_STALL=" + stall});
  }
  static bool up(const Vt3615Board& b) { return frameprobe::frameUp(b); }
  static double calls(const Vt3615Board& b) { return frameprobe::timerTaskCalls(b); }
  static bool has(const Vt3615Board& b, std::string_view text) { return frameprobe::inLog(b, text); }
  static const zpr_sim_ctl& ctl(const Vt3615Board& b) { return frameprobe::simCtl(b); }
  static std::string stats(const Vt3615Board& b) { return frameprobe::stats(b.name()); }
  static std::size_t count(const Vt3615Board& b, std::string_view text) { return frameprobe::countInLog(b, text); }
};

// 3.5 periods away at the 30th tick: 12, then 502 naming the task and its step, then STOP;
// an overrun does not end the application: the host starts a new run and stops the board.
TEST_F(SmdStops, AnOverrunStopsTheModelAndTheBoardRunsOn) {
  std::unique_ptr<Vt3615Board> b(board("ovr", "30:3.5"));
  ASSERT_TRUE(up(*b)) << b->log();
  EXPECT_EQ(b->word(b->at("pMbi_TIMERA_OType")), kOvcCall);
  b->steps(40, false);
  ASSERT_TRUE(within([&] { return b->at("simState") == kStop && has(*b, "Simulation state: STOP"); }, 20s))
      << b->log();
  std::string log = b->log();
  const auto overrun = log.find("error (1, 12): Task Overrun: Program cannot be executed in real-time.");
  const auto where = log.find("error (1, 502): Task Overrun: Occurred in task \"Timer Task 1\", execution step 30.");
  ASSERT_NE(overrun, std::string::npos) << log;
  ASSERT_NE(where, std::string::npos) << log;
  EXPECT_LT(overrun, where) << log;
  EXPECT_LT(where, log.find("Simulation state: STOP")) << log;
  EXPECT_EQ(count(*b, "(1, 12)"), 1u) << log;
  EXPECT_EQ(count(*b, "(1, 502)"), 1u) << log;
  EXPECT_EQ(b->at("rtk_overrun_flag"), 1u);
  EXPECT_GE(b->word(b->at("pMbi_TIMERA_OCnt")), 1u) << "the overrun is counted in the task";
  // The CPU was at rest when the 30th tick fell due: a host stall, whose owed ticks are
  // its overruns, named after the report.
  frameprobe::expectOneStallOfThreeAndAHalfPeriods(ctl(*b));
  const auto named = log.find("the overrun followed a host stall: release 30 came 3.500 ms late");
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_LT(where, named) << log;
  const std::string figures = stats(*b);
  EXPECT_NE(
      figures.find("host_stalls=1 host_stall_worst_us=3500.0 host_stall_total_us=3500.0 overruns_in_host_stall=3"),
      std::string::npos)
      << figures;

  // Stopped, not ended: the background still serves the host's simulation state.
  b->word(b->symbol("simState")) = kRun;
  ASSERT_TRUE(within([&] { return has(*b, "Restarting simulation"); }, 20s)) << b->log();
  const double from = calls(*b);
  ASSERT_TRUE(b->steps(30)) << b->log();
  EXPECT_GE(calls(*b) - from, 29.0) << "the new run did not step: " << b->log();
  log = b->log();
  EXPECT_EQ(log.find("Application terminated."), std::string::npos) << log;
  EXPECT_EQ(count(*b, "(1, 12)"), 1u) << log;
  EXPECT_EQ(b->at("rtk_overrun_flag"), 0u) << "the restart clears the kernel's overrun flag";
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0) << b->log();
}

// The host chose counting before the stall: the overrun is counted, nothing is reported
// and the model runs on.
TEST_F(SmdStops, AnOverrunTheHostChoseToCountLeavesTheModelRunning) {
  std::unique_ptr<Vt3615Board> b(board("ovc", "30:3.5"));
  ASSERT_TRUE(up(*b)) << b->log();
  b->word(b->at("pMbi_TIMERA_OType")) = kOvcCount;
  ASSERT_TRUE(b->steps(40)) << b->log();
  EXPECT_GE(b->word(b->at("pMbi_TIMERA_OCnt")), 1u) << "the overrun is counted";
  // The three ticks owed by the stall reach the check one by one, each in the stall.
  EXPECT_EQ(b->word(b->at("pMbi_TIMERA_OCnt")), 3u);
  const zpr_sim_ctl& c = ctl(*b);
  EXPECT_EQ(c.step_overruns, 3u);
  EXPECT_EQ(c.host_stalls, 1u);
  EXPECT_EQ(c.overruns_in_stall, 3u);
  EXPECT_GE(calls(*b), 40.0);
  EXPECT_EQ(b->at("simState"), kRun);
  EXPECT_EQ(b->at("rtk_overrun_flag"), 0u);
  EXPECT_EQ(count(*b, "Task Overrun"), 0u) << b->log();
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
  EXPECT_EQ(b->code(), 0) << b->log();
}

// A step that takes longer than a period of board time itself (each clock read in an
// interrupt costs 2.5 ms): the next tick falls due inside it, the frame reports the
// overrun, and no host stall is counted or named.
TEST_F(SmdStops, AnOverrunOfTheBoardsOwnStepIsNoHostStall) {
  std::unique_ptr<Vt3615Board> b(
      new Vt3615Board("long", {"restarts = 0", "firmware_version = 0x0205000F"}, {"ZPR_CLOCK_IRQ_READ_NS=2500000"}));
  ASSERT_TRUE(up(*b)) << b->log();
  b->steps(40, false);
  ASSERT_TRUE(within([&] { return count(*b, "(1, 502)") == 1; }, 20s)) << b->log();
  const zpr_sim_ctl& c = ctl(*b);
  EXPECT_GE(c.step_overruns, 1u);
  EXPECT_GT(c.step_worst_lateness_ns, 1000000u) << "as late as a stall, but busy";
  EXPECT_EQ(c.host_stalls, 0u);
  EXPECT_EQ(c.overruns_in_stall, 0u);
  EXPECT_EQ(b->log().find("host stall"), std::string::npos) << b->log();
  EXPECT_NE(stats(*b).find("host_stalls=0 "), std::string::npos);
  ASSERT_TRUE(b->stop()) << b->log();
  ASSERT_TRUE(b->exited(20s));
}

}  // namespace
