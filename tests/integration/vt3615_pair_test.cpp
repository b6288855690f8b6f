// The two-processor application on a VT3615 master joined by a fibre, port 0 to port 0,
// to a slave on a VT3615 (pt1_3615_sl) or a VT3626 board (pt1_3626_sl): the master
// pi_3615_sl under the boot firmware, both on the stepped clock, stepped through the
// master only. Both leave the start barrier on the master's one start edge, run their
// models step for step, close the controller's loop over the link, take the host's
// pause and stop at the same point, and both stop on the slave's overrun.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "mp_pair.hpp"
#include "zpr_link_abi.h"

namespace {

using namespace std::chrono_literals;
using mppair::Pair;
using mppair::Processor;

constexpr int kRun = 2, kPause = 1, kStop = 0;
constexpr int kExecRunning = 20, kExecIdle = 30;
constexpr std::uint32_t kTaskRuns = 26;

bool both(Pair& p, int exec) { return p.master().exec() == exec && p.slave().exec() == exec; }

void start(Pair& pair, const char* slave_image = nullptr) {
  if (slave_image) pair.slave().image = slave_image;
  pair.launcherOptions({"restarts = 0", "firmware_version = 0x0205000F"});
  ASSERT_TRUE(pair.start()) << pair.master().out() << pair.slave().out();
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

// The start-line generations each end of the fibre was passed: a board's generation is its
// process id above a count of its rising edges.
struct StartLines {
  std::uint32_t to_master = 0, to_slave = 0;
};
StartLines start_lines(const std::string& fibre) {
  StartLines s;
  const int fd = shm_open(fibre.c_str(), O_RDONLY, 0);
  if (fd < 0) return s;
  void* m = mmap(nullptr, sizeof(zpr_fibre), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return s;
  const auto* f = static_cast<const zpr_fibre*>(m);
  s.to_master = __atomic_load_n(&f->end[0].start_line, __ATOMIC_SEQ_CST);
  s.to_slave = __atomic_load_n(&f->end[1].start_line, __ATOMIC_SEQ_CST);
  munmap(m, sizeof(zpr_fibre));
  return s;
}

// The slave on a VT3615 board, or on a VT3626 board (pt1_3626_sl) joined by the same fibre.
class Slave : public ::testing::TestWithParam<const char*> {};

TEST_P(Slave, BothLeaveTheBarrierOnOneStartEdgeAndRunTheirModelsStepForStep) {
  Pair pair("v15");
  start(pair, GetParam());
  Processor &m = pair.master(), &s = pair.slave();
  const std::string slave_name =
      std::string(GetParam()).find("3626") != std::string::npos ? "pt1_3626_sl" : "pt1_3615_sl";

  // The master's end sorts first ("v15M" < "v15S"): the slave's end holds what the
  // master raised, its first edge, and nothing came back as a new one.
  const auto entry = zpr::BoardDirectory().find(m.name);
  ASSERT_TRUE(entry.has_value());
  const StartLines lines = start_lines(pair.fibre());
  EXPECT_EQ(lines.to_slave, (static_cast<std::uint32_t>(entry->pid) << 12) ^ 1u);
  EXPECT_TRUE(lines.to_master == 0 || lines.to_master == lines.to_slave) << std::hex << lines.to_master;

  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  // The time stamps keep to the processor's time base: no counter registers of a board
  // that has them.
  EXPECT_EQ(m.out().find("unmodelled register"), std::string::npos) << m.out();
  EXPECT_EQ(s.out().find("unmodelled register"), std::string::npos) << s.out();
  EXPECT_EQ(m.count(700, "Simulation state: RUN"), 1u);
  EXPECT_EQ(s.count(700, "Simulation state: RUN"), 1u);
  const std::uint32_t m0 = m.diagWord(kTaskRuns), s0 = s.diagWord(kTaskRuns);
  ASSERT_TRUE(pair.steps(25)) << m.out() << s.out();
  EXPECT_EQ(m.diagWord(kTaskRuns) - m0, 25u);
  EXPECT_EQ(s.diagWord(kTaskRuns) - s0, 25u);

  // Pause and run again: both stop at the same run and go on together.
  m.memory->storeRelease32(m.simState, kPause);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecIdle); }, 50));
  const std::uint32_t mp = m.diagWord(kTaskRuns), sp = s.diagWord(kTaskRuns);
  EXPECT_EQ(mp - m0, sp - s0);
  ASSERT_TRUE(pair.steps(10));
  EXPECT_EQ(m.diagWord(kTaskRuns), mp);
  EXPECT_EQ(s.diagWord(kTaskRuns), sp);
  m.memory->storeRelease32(m.simState, kRun);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); }, 50));
  ASSERT_TRUE(pair.steps(5));
  EXPECT_EQ(m.diagWord(kTaskRuns) - mp, s.diagWord(kTaskRuns) - sp);

  // Stop: both terminate their applications at the same run.
  m.memory->storeRelease32(m.simState, kStop);
  ASSERT_TRUE(pair.stepUntil(
      [&] {
        return m.count(1101, "Application 'pi_3615_sl' terminated") == 1 &&
               s.count(1101, "Application '" + slave_name + "' terminated") == 1;
      },
      50))
      << m.out() << s.out();
  EXPECT_EQ(m.diagWord(kTaskRuns) - mp, s.diagWord(kTaskRuns) - sp);
  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
  EXPECT_NE(s.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

// The controller on the master and the lag on the slave exchange their outputs over the
// link every step and drive the lag to the set point.
TEST(VT3615Pair, TheControllerAndTheLagCloseTheirLoopOverTheLink) {
  Pair pair("v1l");
  start(pair);
  Processor &m = pair.master(), &s = pair.slave();
  auto symbol = [](const Processor& p, const char* name) { return zpr::imageSymbol(p.image, name).value_or(0); };
  const std::uint32_t feedback = symbol(m, "pi_LinkIn"), set_point = symbol(m, "pi_Input");
  const std::uint32_t y = symbol(s, "pt1_Output"), offset = symbol(s, "pt1_Input");
  ASSERT_TRUE(feedback && set_point && y && offset);
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  ASSERT_TRUE(pair.steps(10));
  set_real(m, set_point, 0.5);
  set_real(s, offset, 0.0);
  ASSERT_TRUE(pair.steps(1600)) << m.out() << s.out();
  EXPECT_NEAR(real(s, y), 0.5, 0.01);
  EXPECT_NEAR(real(m, feedback), 0.5, 0.01);
  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
  EXPECT_NE(s.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

// An overrun on the slave stops both: its CPU kept away from its 100th decrementer tick
// for three periods, the ticks owed meanwhile come while its timer task runs. The slave
// reports 502; it reaches the master through the slave's error word as one "Error on CPU
// 'SLAVE'", and both terminate their applications.
TEST(VT3615Pair, AnOverrunOnTheSlaveStopsBoth) {
  Pair pair("v1s");
  pair.launcherOptions({"restarts = 0", "firmware_version = 0x0205000F"});
  ASSERT_TRUE(pair.start({}, {"ZPR_SIM_STALL=100:3"}));
  Processor &m = pair.master(), &s = pair.slave();
  ASSERT_TRUE(pair.stepUntil([&] { return both(pair, kExecRunning); })) << m.out() << s.out();
  auto master_step = [&] { return m.memory->waitSteps(m.memory->requestSteps(1), 20s); };
  for (int i = 0; i < 400 && !(m.count(1101) == 1 && s.count(1101) == 1); ++i) ASSERT_TRUE(master_step());
  EXPECT_EQ(m.count(1101, "Application 'pi_3615_sl' terminated"), 1u) << m.out();
  EXPECT_EQ(s.count(1101, "Application 'pt1_3615_sl' terminated"), 1u) << s.out();
  EXPECT_EQ(s.count(502), 1u) << s.out();
  EXPECT_EQ(m.count(502), 0u) << m.out();
  EXPECT_EQ(m.count(1002, "Error on CPU 'SLAVE'"), 1u) << m.out();
  EXPECT_EQ(m.requested(), kStop);
  EXPECT_EQ(m.exec(), kExecIdle);
  EXPECT_EQ(s.exec(), kExecIdle);
  EXPECT_NE(m.memory->requestStop(20s), zpr::StopResult::TimedOut);
  EXPECT_NE(s.memory->requestStop(20s), zpr::StopResult::TimedOut);
}

INSTANTIATE_TEST_SUITE_P(VT3615Pair, Slave, ::testing::Values(ZPR_PT1_IMAGE, ZPR_PT1_3626_IMAGE),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(std::string(i.param).find("3626") != std::string::npos ? "OnVT3626"
                                                                                                     : "OnVT3615");
                         });

}  // namespace
