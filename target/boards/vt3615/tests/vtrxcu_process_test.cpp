// Attached units as processes of their own beside a launched VT3615 board, on the board's
// stepped clock: the launcher starts this executable as the board, running one disabled
// case, which starts a unit process on each channel it names and says what it saw.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vt3615.h"
#include "vt6421.h"
#include "vt6421_svc.h"
#include "vtrxcu.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_xpb_vt6421.h"

extern char** environ;

namespace {

constexpr unsigned kSlot = 5;
constexpr uint32_t kBase = 0x08000000u | kSlot << 23;

struct Launch {
  int exit_code = -1;
  std::string out;
};

Launch run_process(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  Launch r;
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc != 0) {
    close(p[0]);
    return r;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

// The board runs one disabled case; the launcher starts a unit process on each channel
// given a description ("rendix 5.C = ..."), as a user's bus description would.
Launch launch(const std::string& child, const std::vector<std::string>& units) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-p", "restarts = 0", "-s", "slot 5 = VT6421 drain 4000000"};
  for (size_t k = 0; k < units.size(); ++k) {
    args.push_back("-s");
    args.push_back("rendix 5." + std::to_string(k + 1) + " = " + units[k]);
  }
  args.insert(args.end(), {"--", self, "--gtest_also_run_disabled_tests", "--gtest_filter=Board." + child});
  return run_process(args);
}

// ---- the board's side ----------------------------------------------------------------

// The launcher's unit process on the channel: up once it has named itself in the header.
void unit(unsigned channel) {
  zpr_ecu_header* h = sim_vt6421_header(kSlot, channel);
  ASSERT_NE(h, nullptr);
  for (int k = 0; k < 5000 && !__atomic_load_n(&h->slave_pid, __ATOMIC_ACQUIRE); ++k) usleep(1000);
  ASSERT_NE(h->slave_pid, 0u);
  EXPECT_EQ(h->slave, 1u);
}

// The board halves: disabled so that a plain run skips them, since alone they have no
// launched board and no unit process; VtrxcuProcesses runs each one under the launcher.
class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    vt3615_clocks_init();
    sim_clock_set_read_increment(100000);
    vt3615_debug = 1;
  }
};

TEST_F(Board, DISABLED_TwoUnitsStartAndStopAtExit) {
  unit(1);
  unit(2);
  VtRxcuHandle *a = nullptr, *b = nullptr, *again = nullptr;
  vtrxcu_init(&a, kBase, 1, 0x12);
  vtrxcu_init(&b, kBase, 2, 0x12);
  vtrxcu_init(&again, kBase, 1, 0x12);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(again, a);
  EXPECT_EQ(VtRxcuInitFlag[0], 1u);
  EXPECT_EQ(VtRxcuInitFlag[1], 1u);
  vtrxcu_sim_state_init(a, 0);
  VtRxcuServiceHandle *load_read = nullptr, *load_write = nullptr;
  vtrxcu_cpu_load_init(a, &load_read, &load_write, 0.01, 90);
  vtrxcu_init_cmd_finished(a);
  vtrxcu_init_cmd_finished(b);
  const vcm_module_descriptor_struct* topology = vcm_module_find(0x1501, nullptr);
  ASSERT_NE(topology, nullptr);
  EXPECT_STREQ(const_cast<const char*>(topology->name), "TopologyID: 0x12");
  const vcm_module_descriptor_struct* clock = vcm_module_find(0x1511, nullptr);
  ASSERT_NE(clock, nullptr);
  EXPECT_STREQ(const_cast<const char*>(clock->name), "Clock: 40 MHz");
  int16_t load = -1, fresh = 0;
  for (int k = 0; k < 100 && !fresh; ++k) {
    vtrxcu_trigger(a);  // a doorbell: the unit reports at each
    ASSERT_EQ(vtrxcu_cpu_load_read(a, load_read, &load, &fresh), 0);
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(load, 33);
  EXPECT_EQ(vtrxcu_sim_state_update(a, 2), 0);
  sim_vt6421_sync(kSlot, 1);
  const zpr_ecu_header* h = sim_vt6421_header(kSlot, 1);
  EXPECT_EQ(h->init_commands, 2u);
  EXPECT_EQ(h->init_command[0], 22u);
  EXPECT_EQ(h->init_command[1], 112u);
  ASSERT_GE(h->commands, 1u);
  EXPECT_EQ(h->command[h->commands - 1], 25u);
  vtrxcu_board_reset();
  std::printf("board reset done\n");
}

TEST_F(Board, DISABLED_AnotherTopology) {
  sim_clock_set_read_increment(2000000);
  unit(1);
  VtRxcuHandle* a = nullptr;
  vtrxcu_init(&a, kBase, 1, 0x12);
  std::printf("not reached\n");
}

TEST_F(Board, DISABLED_NoPresence) {
  sim_clock_set_read_increment(2000000);
  unit(1);
  VtRxcuHandle* a = nullptr;
  vtrxcu_init(&a, kBase, 1, 0x12);
  std::printf("not reached\n");
}

// A DPM word that does not hold what the burn clears it to: the burn ends with the failure.
TEST_F(Board, DISABLED_BurnOverAStuckWord) {
  unit(1);
  static uint8_t image[4 + 52 + 32 + 8] = {0, 0, 0, 92, 0x7F, 'E', 'L', 'F', 1, 2, 1};
  image[4 + 0x1F] = 52;  // phoff
  image[4 + 0x2D] = 1;   // phnum
  uint8_t* ph = image + 4 + 52;
  ph[7] = 84;  // p_offset
  ph[9] = 1;   // p_vaddr 0x10000
  ph[19] = 8;  // p_filesz
  vtrxcu_appl_burn(kBase, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image)));
  std::printf("burn returned\n");
}

// A unit whose application was just burnt is started in the same run, as after any burn.
TEST_F(Board, DISABLED_BurnThenInit) {
  unit(1);
  static uint8_t image[4 + 52 + 32 + 8] = {0, 0, 0, 92, 0x7F, 'E', 'L', 'F', 1, 2, 1};
  image[4 + 0x1F] = 52;  // phoff
  image[4 + 0x2D] = 1;   // phnum
  uint8_t* ph = image + 4 + 52;
  ph[7] = 84;  // p_offset
  ph[9] = 1;   // p_vaddr 0x10000
  ph[19] = 8;  // p_filesz
  vtrxcu_appl_burn(kBase, 1, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(image)));
  VtRxcuHandle* a = nullptr;
  vtrxcu_init(&a, kBase, 1, 0x12);
  vtrxcu_init_cmd_finished(a);
  std::printf("init after burn done\n");
  vtrxcu_board_reset();
}

TEST(VtrxcuProcesses, UnitsBesideALaunchedBoard) {
  Launch ok = launch("DISABLED_TwoUnitsStartAndStopAtExit", {"topology 0x12 clock 40000000 load 33", "topology 0x12 clock 40000000 error 0xF808"});
  EXPECT_EQ(ok.exit_code, 0) << ok.out;
  EXPECT_NE(ok.out.find("[  PASSED  ] 1 test"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("(5, 14336): (0x50) Init: RXCU initialized successfully"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("(5, 63496): (0x50) Slave Init: timeout during check connection"), std::string::npos) << ok.out;
  struct Row {
    const char* child;
    const char* unit;
    const char* message;
  } rows[] = {{"DISABLED_AnotherTopology", "topology 0x13 clock 40000000",
               "(5, 30729): (0x50) Init: unequal TopologyID for Rendix system send by slave"},
              {"DISABLED_NoPresence", "topology 0x12 clock 40000000 no-presence",
               "(5, 30726): (0x50) Init: no RXCU board connected"}};
  // A unit description the unit cannot read stops the launcher before any board starts.
  Launch unreadable = launch("DISABLED_NoPresence", {"topology"});
  EXPECT_EQ(unreadable.exit_code, 2) << unreadable.out;
  EXPECT_NE(unreadable.out.find("the Rendix unit on 5.1: cannot read 'topology'"), std::string::npos) << unreadable.out;
  Launch stuck = launch("DISABLED_BurnOverAStuckWord", {"topology 0x12 clock 40000000 stuck 0x100"});
  EXPECT_EQ(stuck.exit_code, 0) << stuck.out;
  EXPECT_NE(stuck.out.find("(5, 30739): (0x50) Burn: verify error after copying application to DPMEM"), std::string::npos)
      << stuck.out;
  EXPECT_EQ(stuck.out.find("14338"), std::string::npos) << stuck.out;
  EXPECT_NE(stuck.out.find("burn returned"), std::string::npos) << stuck.out;
  Launch burnt = launch("DISABLED_BurnThenInit", {"topology 0x12 clock 40000000"});
  EXPECT_EQ(burnt.exit_code, 0) << burnt.out;
  EXPECT_NE(burnt.out.find("(5, 14338): (0x50) BFW Burn: application update finished for channel 1"), std::string::npos)
      << burnt.out;
  EXPECT_NE(burnt.out.find("(5, 14336): (0x50) Init: RXCU initialized successfully"), std::string::npos) << burnt.out;
  EXPECT_NE(burnt.out.find("init after burn done"), std::string::npos) << burnt.out;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.child);
    Launch bad = launch(r.child, {r.unit});
    EXPECT_EQ(bad.exit_code, 1) << bad.out;
    EXPECT_NE(bad.out.find(r.message), std::string::npos) << bad.out;
    EXPECT_EQ(bad.out.find("not reached"), std::string::npos) << bad.out;
  }
}

}  // namespace
