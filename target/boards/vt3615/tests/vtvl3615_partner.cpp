// The VT3626 at the other end of a VT3615's fibre (port 2), started by vtvl3615_test: it
// reads the VT3615's doubles through its 64-bit window and word by word, writes its own,
// reads the switched blocks, raises a line twice and sees the VT3615's start signal; and
// as either processor of a pair with a VT3615 it starts with it and leaves the start
// barrier on the master's edge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "int3626.h"
#include "init3626.h"
#include "ktest_boot.h"
#include "vtvl_mp.h"
#include "zpr_sim.h"
#include "link_meet.hpp"
#include "vtvl3626.h"
#include "zpr_sim_link.h"

extern "C" uint32_t sim_start_line_seen(void);

namespace {

constexpr unsigned kPort = 2;
using linkpair::within;
bool meet() { return linkpair::meet(kPort); }

TEST(Launched, DISABLED_Vt3626Side) {
  ktest_boot();
  ASSERT_TRUE(sim_link_connected(kPort));
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_EQ(vt3626_ipi_init(), 1);
  ASSERT_TRUE(within([] { return vt3626_vl_opto_signal_detect(kPort) == 1; }));
  atVlPort[kPort].mode = VTVL_PORT_PHYSICAL;
  ASSERT_TRUE(meet());

  ASSERT_TRUE(meet());  // the VT3615's doubles are written
  EXPECT_EQ(vt3626_vl_read64(kPort, 9, 100), 3.141592653589793) << "one 8-byte load";
  EXPECT_EQ(vt3626_vl_read64(kPort, 9, 103), -2.5e-300) << "two loads";
  vt3626_vl_write64(kPort, 9, 200, 2.718281828459045);
  vt3626_vl_write64(kPort, 9, 203, 1e300);
  ASSERT_TRUE(meet());

  for (uint32_t n : {5u, 4u}) {
    ASSERT_TRUE(meet());
    uint32_t got[5] = {};
    vt3626_vl_block_read(kPort, n == 5 ? 3 : 4, 100, n, got, 1);
    for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(got[k], 0xB0u + k) << n << " words, word " << k;
    ASSERT_TRUE(meet());
  }

  ASSERT_TRUE(meet());  // the handler is installed
  vt3626_ipi_interrupt(kPort, 5);
  ASSERT_TRUE(meet());  // taken
  vt3626_ipi_interrupt(kPort, 5);
  ASSERT_TRUE(meet());

  // The VT3615's start signal: interrupt 19's flag, held masked so that it stays latched.
  vt3626_disable_hardware_int(19);
  vt3626_reset_interrupt_flag(19);
  EXPECT_EQ(sim_reg_read32(VT3626_INT_FLAGS) & VT3626_CTRL_START_LINE, 0u);
  ASSERT_TRUE(meet());
  EXPECT_TRUE(within([] { return (sim_reg_read32(VT3626_INT_FLAGS) & VT3626_CTRL_START_LINE) != 0; }));
  ASSERT_TRUE(meet());
}

// Processor cpu of a pair with the VT3615 (the master raises the start signal, the slave
// compares the edge it saw with the one the master saw).
void mp_side(int cpu, const int* topology) {
  ktest_boot();
  *vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER) = 700u + unsigned(cpu);
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_NE(vt3626_vl_scanner_init(4376), nullptr);
  int t[2 * 8];
  std::copy(topology, topology + 2 * 8, t);
  ASSERT_EQ(vt3626_mp_init(2, cpu, t, 0.001, 10.0, 0x7FFFFFFF), 0);
  EXPECT_EQ(vt3626_vl_svc_ptr->host[kPort].serial, 700u + unsigned(1 - cpu)) << "the VT3615's serial number";
  std::puts("entering the barrier");
  std::fflush(stdout);
  vt3626_mp_synchronize();
  if (cpu == 0) {
    vt3626_vl_write32(kPort, 15, 5, sim_start_line_seen());
  } else {
    ASSERT_TRUE(within([] { return vt3626_vl_read32(kPort, 15, 5) != 0; }));
    EXPECT_EQ(vt3626_vl_read32(kPort, 15, 5), sim_start_line_seen()) << "one edge";
  }
  std::puts("left the barrier");
  std::fflush(stdout);
  ASSERT_TRUE(meet());
}

constexpr int N = VTVL_NONE;
TEST(Launched, DISABLED_Vt3626MpSlave) {
  const int t[2 * 8] = {N, N, 1, 2, N, N, N, N, N, N, N, N, 0, 1, N, N};
  mp_side(1, t);
}
TEST(Launched, DISABLED_Vt3626MpMaster) {
  const int t[2 * 8] = {N, N, N, N, 1, 1, N, N, N, N, 0, 2, N, N, N, N};
  mp_side(0, t);
}

}  // namespace
