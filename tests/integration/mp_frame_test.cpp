// The two-processor application on two boards joined by a fibre, port 0 to port 0: the
// master pi_3626_sl and the slave pt1_3626_sl, both on the stepped clock, which this host
// process moves on the master only; every master step releases one slave step through
// the link. The host reads both boards' frames (symbols of their images) and message
// rings, and writes the master's simState. The same pair runs on the two cores of one
// board too, joined by a virtual link: one image, its role taken from its core.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mp_pair.hpp"

namespace {

using namespace std::chrono_literals;
using mppair::Pair;
using mppair::Processor;
using mppair::within;

constexpr int kRun = 2, kPause = 1, kStop = 0;
constexpr int kExecRunning = 20, kExecIdle = 30;
constexpr std::uint32_t kReinitialised = 20, kTaskRuns = 26;

bool both(Pair& p, int exec) { return p.master().exec() == exec && p.slave().exec() == exec; }

// The two ways of joining the pair: an image of two cores, or none (two boards).
struct Joined {
  const char* what;
  const char* two_core_image;
};
const Joined kJoined[] = {{"two boards, a fibre", ""}, {"two cores, a virtual link", ZPR_MC_IMAGE}};

void PrintTo(const Joined& j, std::ostream* os) { *os << j.what; }

class JoinedPair : public ::testing::TestWithParam<Joined> {};

TEST_P(JoinedPair, RunPauseStopAndRestartReachBothAtTheSamePoint) {
  Pair pair("mpf", GetParam().two_core_image);
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  Processor &m = pair.master(), &s = pair.slave();

  // Without host action both reach RUN; from there their timer tasks run step for step.
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  EXPECT_EQ(m.count(700, "Simulation state: RUN"), 1u);
  EXPECT_EQ(s.count(700, "Simulation state: RUN"), 1u);
  const std::uint32_t m0 = m.diagWord(kTaskRuns), s0 = s.diagWord(kTaskRuns);
  ASSERT_TRUE(pair.steps(25)) << m.out() << s.out();
  EXPECT_EQ(m.diagWord(kTaskRuns) - m0, 25u);
  EXPECT_EQ(s.diagWord(kTaskRuns) - s0, 25u);

  // Pause: sent at one point, executed at the next, by both; the tasks stop at the same
  // run and stay stopped.
  m.memory->storeRelease32(m.simState, kPause);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecIdle); }, 50));
  const std::uint32_t mp = m.diagWord(kTaskRuns), sp = s.diagWord(kTaskRuns);
  EXPECT_EQ(mp - m0, sp - s0);
  // The write is taken at the background pass after the next step (or one before it), the
  // pause is sent at the point after that and executed one later: one or two more runs.
  EXPECT_GE(mp - m0, 25u + 1u);
  EXPECT_LE(mp - m0, 25u + 2u);
  ASSERT_TRUE(pair.steps(10));
  EXPECT_EQ(m.diagWord(kTaskRuns), mp);
  EXPECT_EQ(s.diagWord(kTaskRuns), sp);
  EXPECT_EQ(s.requested(), kPause);

  // Run again from the pause: both go on together.
  m.memory->storeRelease32(m.simState, kRun);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); }, 50));
  ASSERT_TRUE(pair.steps(5));
  EXPECT_EQ(m.diagWord(kTaskRuns) - mp, s.diagWord(kTaskRuns) - sp);

  // Stop: both terminate their applications.
  m.memory->storeRelease32(m.simState, kStop);
  ASSERT_TRUE(pair.stepUntil(
      [&] {
        return m.count(1101, "Application 'pi_3626_sl' terminated") == 1 &&
               s.count(1101, "Application 'pt1_3626_sl' terminated") == 1;
      },
      50))
      << m.out() << s.out();
  EXPECT_EQ(m.diagWord(kTaskRuns) - mp, s.diagWord(kTaskRuns) - sp);

  // RUN re-initialises both models and restarts both.
  const std::uint32_t mi = m.diagWord(kReinitialised), si = s.diagWord(kReinitialised);
  m.memory->storeRelease32(m.simState, kRun);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); }, 50));
  EXPECT_EQ(m.diagWord(kReinitialised), mi + 1);
  EXPECT_EQ(s.diagWord(kReinitialised), si + 1);
  EXPECT_EQ(m.count(1102, "Re-starting application 'pi_3626_sl'"), 1u);
  EXPECT_EQ(s.count(1102, "Re-starting application 'pt1_3626_sl'"), 1u);
  const std::uint32_t mr = m.diagWord(kTaskRuns), sr = s.diagWord(kTaskRuns);
  ASSERT_TRUE(pair.steps(10));
  EXPECT_EQ(m.diagWord(kTaskRuns) - mr, 10u);
  EXPECT_EQ(s.diagWord(kTaskRuns) - sr, 10u);

  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
  EXPECT_NE(s.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

// An overrun on either processor stops both. The master's own (its timer raised inside a
// run of its model's outputs by the probe image) is reported as 502; the slave's (its CPU
// kept away from its 40th timer expiry for three periods) reaches the master through the
// slave's error word as one "Error on CPU 'SLAVE'". The host then steps the master without
// waiting for the slave, which, behind, must still take the stop.
TEST(TwoProcessorFrame, AnOverrunOnEitherProcessorStopsBoth) {
  struct Case {
    const char* what;
    bool on_master;
  };
  const Case cases[] = {{"master", true}, {"slave", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair pair;
    if (c.on_master) pair.master().image = ZPR_OVERRUN_MASTER;
    ASSERT_TRUE(c.on_master ? pair.start() : pair.start({}, {"ZPR_SIM_STALL=40:3"}));
    Processor &m = pair.master(), &s = pair.slave();
    ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
    if (c.on_master) {
      ASSERT_TRUE(pair.steps(5));
      const std::uint32_t request = zpr::imageSymbol(m.image, "mp_overrun_request").value_or(0);
      ASSERT_NE(request, 0u);
      m.memory->storeRelease32(request, 1);
    }
    auto master_step = [&] { return m.memory->waitSteps(m.memory->requestSteps(1), 20s); };
    for (int i = 0; i < 400 && !(m.count(1101) == 1 && s.count(1101) == 1); ++i) ASSERT_TRUE(master_step());
    EXPECT_EQ(m.count(1101, "Application 'pi_3626_sl' terminated"), 1u) << m.out();
    EXPECT_EQ(s.count(1101, "Application 'pt1_3626_sl' terminated"), 1u) << s.out();
    EXPECT_EQ(m.count(502), c.on_master ? 1u : 0u) << m.out();
    EXPECT_EQ(m.count(1002, "Error on CPU 'SLAVE'"), c.on_master ? 0u : 1u) << m.out();
    EXPECT_EQ(m.requested(), kStop);
    EXPECT_EQ(m.exec(), kExecIdle);
    EXPECT_EQ(s.exec(), kExecIdle);
  }
}

// The slave's CPU is held right after it has counted a running point until the master's
// next step has raised its next release, as a host that deschedules it there would: the
// point counts once its timer task has ended, so that release is the next step, taken in
// turn, not an overrun of the task still running.
TEST(TwoProcessorFrame, ASlaveHeldRightAfterItsPointTakesTheNextStepInTurn) {
  constexpr std::uint32_t kHeldPoint = 60;
  Pair pair("mph");
  ASSERT_TRUE(pair.start({}, {"ZPR_MP_HOLD_POINT=" + std::to_string(kHeldPoint)}));
  Processor &m = pair.master(), &s = pair.slave();
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  ASSERT_LT(s.points(), kHeldPoint - 5);
  ASSERT_TRUE(pair.stepUntil([&] { return s.points() >= kHeldPoint + 10; }, 100)) << s.out();
  EXPECT_EQ(s.count(502), 0u) << s.out();
  EXPECT_EQ(s.exec(), kExecRunning);
  EXPECT_EQ(m.diagWord(kTaskRuns), s.diagWord(kTaskRuns));
}

TEST_P(JoinedPair, AMasterWhoseSlaveDiedReportsItAndAnswersTheStopRequest) {
  Pair pair("mpf", GetParam().two_core_image);
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  Processor& m = pair.master();
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out();

  pair.kill_slave();
  // A stop and a new run: the master waits for a ready word that never comes, point by
  // point, and reports the slave after the bound instead of hanging.
  m.memory->storeRelease32(m.simState, kStop);
  auto master_step = [&] { return m.memory->waitSteps(m.memory->requestSteps(1), 20s); };
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(master_step());
  ASSERT_EQ(m.count(1101, "Application 'pi_3626_sl' terminated"), 1u) << m.out();
  m.memory->storeRelease32(m.simState, kRun);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(master_step());
  EXPECT_EQ(m.exec(), 10);
  ASSERT_TRUE(m.memory->waitSteps(m.memory->requestSteps(2100), 120s));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(master_step());
  EXPECT_EQ(m.count(1002, "Error on CPU 'SLAVE'"), 1u) << m.out();
  EXPECT_EQ(m.requested(), kStop);
  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

double real(const Processor& p, std::uint32_t address) {
  const std::uint64_t bits = p.memory->read64(address);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

void set_real(const Processor& p, std::uint32_t address, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  p.memory->write64(address, bits);
}

// The controller on the master and the lag on the slave exchange their outputs over the
// link every step: each takes the other's output of the step alongside or of the one
// before, and the loop drives the lag to the set point (left open, the controller's
// integral would run away).
TEST_P(JoinedPair, TheControllerAndTheLagCloseTheirLoopOverTheLink) {
  Pair pair("mpl", GetParam().two_core_image);
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
  Processor &m = pair.master(), &s = pair.slave();
  auto symbol = [](const Processor& p, const char* name) { return zpr::imageSymbol(p.image, name).value_or(0); };
  const std::uint32_t u = symbol(m, "pi_Output"), feedback = symbol(m, "pi_LinkIn"), set_point = symbol(m, "pi_Input");
  const std::uint32_t y = symbol(s, "pt1_Output"), control = symbol(s, "pt1_LinkIn"), offset = symbol(s, "pt1_Input");
  ASSERT_TRUE(u && feedback && set_point && y && control && offset);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  // Past the lag's first steps, whose output starts at exactly zero.
  ASSERT_TRUE(pair.steps(10));
  set_real(m, set_point, 0.5);
  set_real(s, offset, 0.0);

  struct Sample {
    double u, feedback, y, control;
  };
  std::vector<Sample> seen;
  for (int k = 0; k < 200; ++k) {
    ASSERT_TRUE(pair.step()) << m.out() << s.out();
    seen.push_back({real(m, u), real(m, feedback), real(s, y), real(s, control)});
  }
  int carried = 0;
  for (std::size_t k = 1; k < seen.size(); ++k) {
    const Sample &now = seen[k], &before = seen[k - 1];
    EXPECT_TRUE(now.control == now.u || now.control == before.u) << "step " << k << ": " << now.control;
    EXPECT_TRUE(now.feedback == now.y || now.feedback == before.y) << "step " << k << ": " << now.feedback;
    carried += now.control != 0.0 && now.feedback != 0.0;
  }
  EXPECT_EQ(carried, static_cast<int>(seen.size()) - 1);

  ASSERT_TRUE(pair.steps(1400));
  EXPECT_NEAR(real(s, y), 0.5, 0.01);
  EXPECT_NEAR(real(m, feedback), 0.5, 0.01);
}

INSTANTIATE_TEST_SUITE_P(TwoProcessorFrame, JoinedPair, ::testing::ValuesIn(kJoined),
                         [](const ::testing::TestParamInfo<Joined>& i) {
                           return std::string(i.param.two_core_image[0] ? "TwoCores" : "TwoBoards");
                         });

}  // namespace
