// The VT3615's multiprocessor start: the topology texts under this board's name, the start
// without a link module, and two processors on a fibre (VT3615 port 1 to port 2 of a
// VT3615 or a VT3626) that synchronise their links and leave the start barrier on the one
// edge of the master's start signal; a partner that never comes to the barrier keeps the
// master in it until the harness ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hsvc_routing.h"
#include "init3615.h"
#include "ktest_child.hpp"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "msg_capture.hpp"
#include "vt3615.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl3615.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"
#include "zpr_sim_ppc.h"

extern "C" uint32_t sim_start_line_seen(void);

namespace {

constexpr int N = VTVL_NONE;
// Processor 0 port 1 <-> processor 1 port 2; and with the roles the other way round
// (processor 0 port 2 <-> processor 1 port 1).
const int kTopology[2 * 8] = {N, N, 1, 2, N, N, N, N, N, N, N, N, 0, 1, N, N};
const int kSwapped[2 * 8] = {N, N, N, N, 1, 1, N, N, N, N, 0, 2, N, N, N, N};
constexpr unsigned kGenerationWord = 5;
// The boot firmware stand-in prepares a VT3615's configuration section.
const std::vector<std::string> kFirmware = {"-p",
                                            "restarts = 0"};  // channel 15: the master's start edge for its partner

void boot_registry() {
  sim_irq_disable();
  vt3615_clocks_init();
  vtmem_init();
  vcm_module_register(VT3615_VCM_ROOT, nullptr, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  msg_init();
  ts_init(0, 0.0);
}

bool has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }

TEST(Vt3615Mp, TopologyTextsNameThisBoard) {
  const int bad[2 * 8] = {N, N, 1, 3, N, N, N, N, N, N, N, N, 0, 1, N, N};
  struct Case {
    const int* t;
    int ok;
    const char* at;
  } cases[] = {{kTopology, 1, nullptr}, {bad, 0, "CPU_0-VL_1"}};
  for (const Case& c : cases) {
    ktest::MessageCapture capture;
    EXPECT_EQ(mp_topology_check(2, c.t), c.ok);
    EXPECT_EQ(capture.messages().size(), c.at ? 1u : 0u);
    if (c.at) {
      EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 5, 121,
                                   std::string("vt3615_mp_init(): MP topology inconsistency found at ") + c.at));
    }
  }
}

TEST(Vt3615Mp, DISABLED_InitWithoutModule) {
  boot_registry();
  ASSERT_EQ(vt3615_vl_init(), 0);
  vt3615_mp_init(2, 0, kTopology, 0.001, 1.0, 1);
  std::puts("mp_init returned");
}

TEST(Vt3615Mp, WithoutTheLinkModuleTheStartEndsWith122) {
  setenv(ZPR_LINK_MODULE_ENV, "none", 1);
  ktest::ChildResult r = ktest::run_disabled_test("Vt3615Mp.DISABLED_InitWithoutModule");
  unsetenv(ZPR_LINK_MODULE_ENV);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(
      has(r.err, "error (5, 122): vt3615_mp_init(): VT591 module not present! MP system can not be initialized."))
      << r.err;
  EXPECT_FALSE(has(r.err, "mp_init returned")) << r.err;
}

// ---- two processors on a fibre -------------------------------------------------------------------

using linkpair::within;

// The VT3615 side as processor cpu on port: links, the multiprocessor start, the registry
// entry and the model trigger line; then the barrier unless told to stay out of it.
void mp_side(unsigned port, int cpu, bool enter_barrier = true, const int* topology = kTopology) {
  boot_registry();
  vt3615_cfg_section->serial_nr = 700u + unsigned(cpu);
  ASSERT_EQ(vt3615_vl_init(), 1);
  ASSERT_NE(vt3615_vl_scanner_init(4376), nullptr);
  ASSERT_EQ(vt3615_mp_init(2, cpu, topology, 0.001, 10.0, 0x7FFFFFFF), 0);
  const vcm_module_descriptor_struct* e = vcm_module_find(4619, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "VT3615 Multiprocessing Module");
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  EXPECT_EQ(vtvl_svc_ptr->host[port].serial, 700u + unsigned(1 - cpu));
  EXPECT_EQ(vtvl_mp_connections[cpu * 2 + (1 - cpu)], int32_t(port));
  // The model trigger line: the master's child link sends it, the slave takes it.
  EXPECT_EQ(vl_has_incomming_MAT_trigger(port), cpu == 0 ? 0 : 1);
  EXPECT_EQ(hsvc_links[port], cpu == 0 ? 1 : 2);
  if (!enter_barrier) {
    std::puts("staying out of the barrier");
    std::fflush(stdout);
    for (;;) pause();
  }
  std::puts("entering the barrier");
  std::fflush(stdout);
  vt3615_mp_synchronize();
  const uint32_t control = sim_reg_read32(SIM_VT3615_CONTROL);
  EXPECT_EQ(control & 0x10000u, 0u) << "the time base's run bit is cleared";
  if (cpu == 0) {
    EXPECT_NE(control & 0x40000u, 0u) << "the start signal";
    vt3615_vl_write32(port, 15, kGenerationWord, sim_start_line_seen());
  } else {
    ASSERT_TRUE(within([port] { return vt3615_vl_read32(port, 15, kGenerationWord) != 0; }));
    EXPECT_EQ(vt3615_vl_read32(port, 15, kGenerationWord), sim_start_line_seen()) << "one edge";
  }
  std::puts("left the barrier");
  std::fflush(stdout);
  ASSERT_TRUE(linkpair::meet(port));
}

TEST(Launched, DISABLED_MpMaster) { mp_side(1, 0); }
TEST(Launched, DISABLED_MpSlave) { mp_side(2, 1); }
TEST(Launched, DISABLED_MpSlaveStaysOut) { mp_side(2, 1, false); }
TEST(Launched, DISABLED_MpSlaveOfAVt3626) { mp_side(1, 1, true, kSwapped); }

void expect_both_left(linkpair::Pair& pair) {
  pair.wait_both();
  for (linkpair::Board* b : {&pair.a(), &pair.b()}) {
    EXPECT_EQ(b->exit_code, 0) << b->out;
    EXPECT_TRUE(has(b->out, "left the barrier")) << b->out;
    EXPECT_TRUE(has(b->out, "[  PASSED  ] 1 test")) << b->out;
  }
}

TEST(Vt3615Mp, TwoVt3615sLeaveTheBarrierOnOneStartEdge) {
  linkpair::Pair pair(1, 2);
  pair.launcher_args_a = pair.launcher_args_b = kFirmware;
  ASSERT_TRUE(pair.start("DISABLED_MpMaster", "DISABLED_MpSlave"));
  expect_both_left(pair);
}

TEST(Vt3615Mp, AVt3615MasterAndAVt3626LeaveTheBarrierOnOneStartEdge) {
  linkpair::Pair pair(1, 2);
  pair.launcher_args_a = kFirmware;  // the VT3626 is a board of its own kind
  ASSERT_TRUE(pair.start("DISABLED_MpMaster", "DISABLED_Vt3626MpSlave", {}, ZPR_VT3626_PARTNER));
  expect_both_left(pair);
}

TEST(Vt3615Mp, AVt3626MasterAndAVt3615LeaveTheBarrierOnOneStartEdge) {
  linkpair::Pair pair(1, 2);
  pair.launcher_args_a = kFirmware;
  ASSERT_TRUE(pair.start("DISABLED_MpSlaveOfAVt3626", "DISABLED_Vt3626MpMaster", {}, ZPR_VT3626_PARTNER));
  expect_both_left(pair);
}

// The barrier has no time limit: with the partner staying out, the master is still in it
// when the harness ends it.
TEST(Vt3615Mp, AMissingPartnerKeepsTheMasterInTheBarrier) {
  linkpair::Pair pair(1, 2);
  pair.launcher_args_a = pair.launcher_args_b = kFirmware;
  ASSERT_TRUE(pair.start("DISABLED_MpMaster", "DISABLED_MpSlaveStaysOut"));
  ASSERT_TRUE(within([&] {
    const std::string logs = pair.logs();
    return has(logs, "staying out of the barrier") && has(logs, "entering the barrier");
  })) << pair.logs();
  // The harness's time-out, here 2 s.
  const pid_t master = linkpair::Pair::wait_image(pair.a());
  ASSERT_GT(master, 0);
  EXPECT_FALSE(within([&] { return has(pair.logs(), "left the barrier"); }, 2)) << pair.logs();
  kill(master, SIGKILL);
  if (pid_t slave = linkpair::Pair::image_pid(pair.b())) kill(slave, SIGKILL);
  pair.wait_both();
  EXPECT_FALSE(has(pair.a().out, "left the barrier")) << pair.a().out;
  EXPECT_FALSE(has(pair.a().out, "timed out")) << pair.a().out;
}

}  // namespace
