// The unit's model image stopped by what happens during a run rather than by the host's
// simulation state: a model error, the model's stop request and a step that overruns
// (only counted in the first step or when the host chose so); and the host's reset request on its interrupt line while the model runs.
// A stall of the host is counted, named after the overrun report and shown by zprboard's
// stats; a long step of the unit's own is no host stall.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "frame_probe.hpp"
#include "vt3741_unit.hpp"

namespace {

using namespace vt3741_it;

constexpr std::uint32_t kStop = 0, kRun = 2;
// Offsets in the model record: its error text and its stop request.
constexpr std::uint32_t kErrorStatus = 0, kStopRequested = 72;

struct SmdStops : testing::Test {
  static void SetUpTestSuite() { Vt3741Unit::image = ZPR_SMD_3741_IMAGE; }

  static bool up(const Vt3741Unit& u) { return frameprobe::frameUp(u); }
  static double calls(const Vt3741Unit& u) { return frameprobe::timerTaskCalls(u); }
  static bool has(const Vt3741Unit& u, std::string_view text) { return frameprobe::inLog(u, text); }
  static const zpr_sim_ctl& ctl(const Vt3741Unit& u) { return frameprobe::simCtl(u); }
  static std::string stats(const Vt3741Unit& u) { return frameprobe::stats(u.name()); }
  static std::size_t count(const Vt3741Unit& u, std::string_view text) { return frameprobe::countInLog(u, text); }
  // n timer expiries on the stepped clock, waited for unless `wait` is false (a stop
  // turns the interrupts off, and the expiries after it are not taken).
  static bool steps(const Vt3741Unit& u, std::uint32_t n, bool wait = true) {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(const_cast<std::uint32_t*>(&u.word(ZPR_SIM_CTL_PHYS)));
    const std::uint32_t target = __atomic_add_fetch(&c->step_request, n, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
    return !wait || within([&] { return static_cast<std::int32_t>(__atomic_load_n(&c->step_done, __ATOMIC_SEQ_CST) - target) >= 0; },
                  60s);
  }
  };

// A model error text set during the run: 501 with the text, then STOP, then the end.
TEST_F(SmdStops, AModelErrorStopsTheModel) {
  Vt3741Unit u("smderr", "");
  ASSERT_TRUE(up(u)) << u.log();
  ASSERT_TRUE(steps(u, 20)) << u.log();
  // The text the model reports: any string of the image, here the timer task's name.
  const char* base = reinterpret_cast<const char*>(const_cast<std::uint32_t*>(&u.word(ZPR_VT3741_LOCAL_BASE)));
  const std::string_view name("Timer Task 1\0", 13);
  const char* end = base + 0x400000;
  const char* text = std::search(base, end, name.begin(), name.end());
  ASSERT_NE(text, end);
  const std::uint32_t model = u.at("RTM");
  u.word(model + kErrorStatus) = ZPR_VT3741_LOCAL_BASE + static_cast<std::uint32_t>(text - base);
  u.word(model + kErrorStatus + 4) = 0;
  steps(u, 5, false);
  ASSERT_TRUE(within([&] { return has(u, "error (1, 501): SimStruct error: Timer Task 1"); }, 20s)) << u.log();
  // An error other than an overrun or an assertion ends the application after the stop;
  // the unit's exit then serves the host until its stop.
  ASSERT_TRUE(within([&] { return has(u, "Application terminated."); }, 20s)) << u.log();
  const std::string log = u.log();
  EXPECT_LT(log.find("(1, 501)"), log.find("Simulation state: STOP")) << log;
  EXPECT_LT(log.find("Simulation state: STOP"), log.find("Application terminated.")) << log;
  EXPECT_EQ(u.at("simState"), kStop);
  EXPECT_EQ(count(u, "(1, 501)"), 1u) << log;
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_NE(u.code(), 0) << u.log();
}

// The model's stop request: 704 as information, then STOP; a new run sets it up anew.
TEST_F(SmdStops, TheModelsStopRequestStopsTheModel) {
  Vt3741Unit u("smdreq", "");
  ASSERT_TRUE(up(u)) << u.log();
  ASSERT_TRUE(steps(u, 20)) << u.log();
  const std::uint32_t flag = u.at("RTM") + kStopRequested;
  const std::uint32_t word = u.word(flag & ~3u);
  u.word(flag & ~3u) = word | 1u << 8 * (flag & 3);
  steps(u, 5, false);
  ASSERT_TRUE(within([&] { return has(u, "info (1, 704): Model has requested to stop simulation"); }, 20s)) << u.log();
  ASSERT_TRUE(within([&] { return u.at("simState") == kStop && has(u, "Simulation state: STOP"); }, 20s)) << u.log();
  u.word(u.symbol("simState")) = kRun;
  ASSERT_TRUE(within([&] { return has(u, "Restarting simulation"); }, 20s)) << u.log();
  const double from = calls(u);
  ASSERT_TRUE(steps(u, 30)) << u.log();
  EXPECT_GE(calls(u) - from, 29.0) << "the new run did not step: " << u.log();
  EXPECT_EQ(count(u, "(1, 704)"), 1u) << u.log();
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0) << u.log();
}

// A step that overruns: the stall seam keeps the CPU away for 3.5 decrementer periods at
// the 30th tick, so the ticks owed meanwhile come while the timer task still runs. 12,
// then 502 naming the task and its step, then STOP; an overrun does not end the
// application: its background goes on answering the host, which starts a new run.
TEST_F(SmdStops, AnOverrunStopsTheModelAndTheUnitRunsOn) {
  Vt3741Unit u("smdovr", "", "", {}, {"ZPR_SIM_STALL=30:3.5"});
  ASSERT_TRUE(up(u)) << u.log();
  steps(u, 40, false);
  ASSERT_TRUE(within([&] { return u.at("simState") == kStop && has(u, "Simulation state: STOP"); }, 20s)) << u.log();
  std::string log = u.log();
  const auto overrun = log.find("error (1, 12): Task Overrun: Program cannot be executed in real-time.");
  const auto where = log.find("error (1, 502): Task Overrun: Occurred in task \"Timer Task 1\", execution step 30.");
  ASSERT_NE(overrun, std::string::npos) << log;
  ASSERT_NE(where, std::string::npos) << log;
  EXPECT_LT(overrun, where) << log;
  EXPECT_LT(where, log.find("Simulation state: STOP")) << log;
  EXPECT_EQ(count(u, "(1, 12)"), 1u) << log;
  EXPECT_EQ(count(u, "(1, 502)"), 1u) << log;
  EXPECT_EQ(u.at("rtk_overrun_flag"), 1u);
  EXPECT_GE(u.word(u.at("pMbi_TIMERA_OCnt")), 1u) << "the overrun is counted in the task";
  // The CPU was at rest when the 30th tick fell due: a host stall, whose owed ticks are
  // its overruns, named after the report.
  frameprobe::expectOneStallOfThreeAndAHalfPeriods(ctl(u));
  const auto named = log.find("the overrun followed a host stall: release 30 came 3.500 ms late");
  ASSERT_NE(named, std::string::npos) << log;
  EXPECT_LT(where, named) << log;
  const std::string figures = stats(u);
  EXPECT_NE(
      figures.find("host_stalls=1 host_stall_worst_us=3500.0 host_stall_total_us=3500.0 overruns_in_host_stall=3"),
      std::string::npos)
      << figures;
  // Stopped, not ended: the background still serves the host's simulation state.
  u.word(u.symbol("simState")) = kRun;
  ASSERT_TRUE(within([&] { return has(u, "Restarting simulation"); }, 20s)) << u.log();
  const double from = calls(u);
  ASSERT_TRUE(steps(u, 30)) << u.log();
  EXPECT_GE(calls(u) - from, 29.0) << "the new run did not step: " << u.log();
  log = u.log();
  EXPECT_EQ(log.find("Application terminated."), std::string::npos) << log;
  EXPECT_EQ(count(u, "(1, 12)"), 1u) << log;
  EXPECT_EQ(u.at("rtk_overrun_flag"), 0u) << "the restart clears the kernel's overrun flag";
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
  EXPECT_EQ(u.code(), 0) << u.log();
}

// An overrun that is only counted: in the first step, which starts the engine's script
// service and holds the check back, or after the host chose counting before the run (as
// zprrun's --overrun count does, while the check is held back). The check the host sees
// is the one the task runs with after the first step; the model runs on.
TEST_F(SmdStops, AnOverrunIsOnlyCountedInTheFirstStepOrWhenTheHostSaysSo) {
  struct Row {
    const char* name;
    int stall_at;
    bool host_counts;
    std::uint32_t type_after;
  };
  for (const Row& r : {Row{"first", 1, false, 1}, Row{"count", 30, true, 0}}) {
    SCOPED_TRACE(r.name);
    Vt3741Unit u(std::string("smdov") + r.name, "", "", {}, {"ZPR_SIM_STALL=" + std::to_string(r.stall_at) + ":3.5"});
    ASSERT_TRUE(up(u)) << u.log();
    EXPECT_EQ(u.word(u.at("pMbi_TIMERA_OType")), 1u) << "the check the task gets back";
    if (r.host_counts) u.word(u.at("pMbi_TIMERA_OType")) = 0;
    ASSERT_TRUE(steps(u, 40)) << u.log();
    EXPECT_EQ(u.at("mbi_se_ovc_restore_flag"), 1u);
    EXPECT_EQ(u.word(u.at("pMbi_TIMERA_OType")), r.type_after);
    EXPECT_GE(u.word(u.at("pMbi_TIMERA_OCnt")), 1u) << "the overrun is counted";
    if (r.host_counts) {
      // The three ticks owed by the stall reach the check one by one, each in the stall.
      EXPECT_EQ(u.word(u.at("pMbi_TIMERA_OCnt")), 3u);
      const zpr_sim_ctl& c = ctl(u);
      EXPECT_EQ(c.step_overruns, 3u);
      EXPECT_EQ(c.host_stalls, 1u);
      EXPECT_EQ(c.overruns_in_stall, 3u);
    }
    EXPECT_GE(calls(u), 40.0);
    EXPECT_EQ(u.at("simState"), kRun);
    EXPECT_EQ(u.at("rtk_overrun_flag"), 0u);
    EXPECT_EQ(count(u, "(1, 12)"), 0u) << u.log();
    ASSERT_TRUE(u.stop()) << u.log();
    ASSERT_TRUE(u.exited(20s));
    EXPECT_EQ(u.code(), 0) << u.log();
  }
}

// A step that takes longer than a period of board time itself (each clock read in an
// interrupt costs 2.5 ms): the next tick falls due inside it, the frame reports the
// overrun, and no host stall is counted or named.
TEST_F(SmdStops, AnOverrunOfTheUnitsOwnStepIsNoHostStall) {
  Vt3741Unit u("smdlong", "", "", {}, {"ZPR_CLOCK_IRQ_READ_NS=2500000"});
  ASSERT_TRUE(up(u)) << u.log();
  steps(u, 40, false);
  ASSERT_TRUE(within([&] { return count(u, "(1, 502)") == 1; }, 20s)) << u.log();
  const zpr_sim_ctl& c = ctl(u);
  EXPECT_GE(c.step_overruns, 1u);
  EXPECT_GT(c.step_worst_lateness_ns, 1000000u) << "as late as a stall, but busy";
  EXPECT_EQ(c.host_stalls, 0u);
  EXPECT_EQ(c.overruns_in_stall, 0u);
  EXPECT_EQ(u.log().find("host stall"), std::string::npos) << u.log();
  EXPECT_NE(stats(u).find("host_stalls=0 "), std::string::npos);
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
}

// zprboard irq says what the unit's description makes of line 3. With host_subint 0 the
// model image has no handler of its own for it: the default one ends the application, and
// the exception's address is the code the interrupt stopped, in the image, not the entry.
TEST_F(SmdStops, TheHostInterruptWithoutTheResetEndsTheApplicationWhereItStood) {
  auto irq = [](const Vt3741Unit& unit) {
    std::string out;
    if (FILE* p = popen(("'" ZPRBOARD_EXE "' irq " + unit.name() + " 2>&1").c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  };
  Vt3741Unit u("smdirq", "");
  ASSERT_TRUE(up(u)) << u.log();
  ASSERT_TRUE(steps(u, 5)) << u.log();
  std::string said = irq(u);
  EXPECT_NE(said.find("line 3: host_subint=0, not the host's reset: the image's handler of line 3 takes it (the "
                      "default one ends the application)"),
            std::string::npos)
      << said;
  ASSERT_TRUE(within([&] { return has(u, "Application terminated."); }, 20s)) << u.log();
  EXPECT_EQ(u.cfg().except_flag, 4u) << u.log();
  // The unit's interrupt entries and their dispatch lie between these two of Int3741.c.
  const std::uint32_t at = u.cfg().exc_addr, from = u.symbol("vt3741_get_int_descriptor_ptr"),
                      to = u.symbol("vt3741_int_tables_init");
  ASSERT_TRUE(from && to > from);
  EXPECT_TRUE(at < from || at >= to) << std::hex << at << " is inside the interrupt entry";
  EXPECT_GE(at, u.symbol("__executable_start")) << std::hex << at;
  EXPECT_LT(at, u.symbol("etext")) << std::hex << at << " is not the image's code";
  char text[64];
  std::snprintf(text, sizeof text, "An exception(ID=0x0004) occured at address 0x%08X", at);
  EXPECT_TRUE(has(u, text)) << u.log();
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));

  // With host_subint 1 it is the host's reset request, and zprboard says so.
  Vt3741Unit reset("smdirq1", "host_subint=1");
  ASSERT_TRUE(up(reset)) << reset.log();
  said = irq(reset);
  EXPECT_NE(said.find("line 3: host_subint=1, the host's reset request\n"), std::string::npos) << said;
  ASSERT_TRUE(within([&] { return reset.cfg().cn_runstate == 0x40400u; }, 30s)) << reset.log();
  ASSERT_TRUE(reset.stop()) << reset.log();
  ASSERT_TRUE(reset.exited(20s));
}

// The host's reset request on line 3 while the model runs: the unit's run state becomes
// 0x40400 and the request word is consumed.
TEST_F(SmdStops, HostResetOnLineThree) {
  Vt3741Unit u("smdhrs", "host_subint=1");
  ASSERT_TRUE(up(u)) << u.log();
  ASSERT_TRUE(steps(u, 20)) << u.log();
  u.word(ZPR_VT3741_CFG + offsetof(zpr_vt3741_cfg, vtzpr_flag)) = 5;
  u.host_interrupt();
  ASSERT_TRUE(within([&] { return u.cfg().cn_runstate == 0x40400u && u.cfg().vtzpr_flag == 0; }, 30s)) << u.log();
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
}

// In real time every release of the unit's step timer (the decrementer) is taken some time
// after it fell due: zprboard's stats show the worst of them, as they do for timer A.
TEST_F(SmdStops, TheStatsShowHowLateTheReleasesWereTaken) {
  Vt3741Unit u("smdlate", "", "", {}, {"ZPR_CLOCK=realtime"});
  ASSERT_TRUE(up(u)) << u.log();
  // On a busy host a stall can overrun the model: count overruns, as zprrun's --overrun
  // count does, once the first step has handed the check back. A stop in the moment
  // before still leaves a late release behind.
  ASSERT_TRUE(within([&] { return u.at("mbi_se_ovc_restore_flag") == 1u; }, 20s)) << u.log();
  u.word(u.at("pMbi_TIMERA_OType")) = 0;
  const double from = calls(u);
  ASSERT_TRUE(within([&] { return calls(u) - from >= 50 || u.at("simState") == kStop; }, 30s)) << u.log();
  EXPECT_GT(ctl(u).release_worst_lateness_ns, 0u);
  const std::string figures = stats(u);
  EXPECT_EQ(figures.find("release_worst_lateness_us=0.0 "), std::string::npos) << figures;
  EXPECT_NE(figures.find("release_worst_lateness_us="), std::string::npos) << figures;
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
}

// The unit's event log as the host reads it: through registry entry 4377's information
// block, with every category asked for by the host, each step of the timer task gives its
// release, start and end records and the timer interrupt's start and end.
TEST_F(SmdStops, TheHostFindsTheStepsInTheEventLog) {
  Vt3741Unit u("smdelog", "");
  ASSERT_TRUE(up(u)) << u.log();
  std::uint32_t entry = 0;
  for (std::uint32_t off = u.cfg_word(0x040), n = 0; off && n < 200 && !entry; ++n, off = u.word(ZPR_VT3741_CFG + off + 0x20))
    if (u.word(ZPR_VT3741_CFG + off) == 4377u) entry = ZPR_VT3741_CFG + off;
  ASSERT_NE(entry, 0u) << "no event log entry";
  const std::uint32_t info = ZPR_VT3741_CFG + u.word(entry + 0x28);
  ASSERT_EQ(u.word(info + 4), 128u) << "records per buffer";
  u.word(info + 48) = 0xFFFFFFFFu;  // category
  u.word(info + 52) = 2u;           // changed by the host
  ASSERT_TRUE(within([&] { return u.word(info + 52) == 0u; }, 20s)) << "the board took the category: " << u.log();
  constexpr std::uint32_t kSteps = 10;
  const std::uint32_t codes[] = {514, 256, 257, 2052, 2053};  // TR TS TE IS IE
  auto counts = [&] {
    std::vector<std::uint32_t> n(std::size(codes));
    const std::uint32_t buffer = u.word(info + (u.word(info + 40) ? 36 : 32));
    for (std::uint32_t i = 0; i < 128; ++i) {
      const std::uint32_t at = buffer + 28 * i;
      if (u.word(at) != u.word(at + 24)) continue;
      for (size_t k = 0; k < std::size(codes); ++k) n[k] += u.word(at + 12) == codes[k];
    }
    return n;
  };
  const auto before = counts();
  ASSERT_TRUE(steps(u, kSteps)) << u.log();
  std::vector<std::uint32_t> seen;
  const bool all = within([&] {
    seen = counts();
    for (size_t k = 0; k < seen.size(); ++k)
      if (seen[k] - before[k] < kSteps) return false;
    return true;
  }, 20s);
  EXPECT_TRUE(all) << testing::PrintToString(before) << " -> " << testing::PrintToString(seen);
  for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k] - before[k], kSteps) << codes[k];
  ASSERT_TRUE(u.stop()) << u.log();
  ASSERT_TRUE(u.exited(20s));
}

}  // namespace
