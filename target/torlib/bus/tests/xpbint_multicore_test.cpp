// Bus interrupts across two core processes of one board (started by the board launcher):
// the lines are handed out once across cores, each core's master vector names only its
// own slots, requests are served and leave the acknowledge lock with nobody on this core, a core cannot set up a
// slot it has not initialised, and one core's clean-up gives back only its own lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>

#include "bus_launch.hpp"
#include "ktest_boot.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"

namespace {

using bustest::meet;
using bustest::say;

constexpr unsigned kArrived = 0, kInstalled = 1, kPeeked = 2, kServed = 3, kCleaned = 4, kEnd = 5;

volatile int served;
void handler() { served = served + 1; }

std::string hex(uint32_t v) {
  char t[16];
  std::snprintf(t, sizeof t, "%08X", v);
  return t;
}

TEST(Core, DISABLED_ShareTheBusLines) {
  ktest_boot();
  xpb_build_basetbl();
  xpbint_avoid_exit = 1;
  unsigned me = static_cast<unsigned>(xpb_get_core_id());
  unsigned mine = me, other = 3 - me;  // core 1 drives slot 1, core 2 slot 2
  ASSERT_EQ(xpb_occupy_slot(mine), 0);
  xpb_peripheral_init = xpb_peripheral_init | 1u << mine;
  ASSERT_TRUE(meet(kArrived));
  ASSERT_EQ(xpbint_install_slave_int_vector(xpb_slot_form_base(mine), me, handler), 0);
  int line = xpbint_get_assigned_int_line(xpb_slot_form_base(mine));
  ASSERT_TRUE(meet(kInstalled));
  say("line core=" + std::to_string(me) + " line=" + std::to_string(line) +
      " user=" + hex(xpbint_used_int_lines[line]));
  // Not initialised by this core: refused before anything is touched.
  say("foreign core=" + std::to_string(me) +
      " result=" + std::to_string(xpbint_install_slave_int_vector(xpb_slot_form_base(other), 0, handler)));

  // Core 2 raises its request with interrupts off; core 1's master vector does not see it.
  if (me == 2) {
    sim_irq_disable();
    sim_xpb_slave_request(mine, me);
    __atomic_store_n(&bustest::scratch(kPeeked + 8), 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(bustest::wait_for(kPeeked));
    sim_irq_enable();
  } else {
    ASSERT_TRUE(bustest::wait_for(kPeeked + 8));
    say("peek core=1 vector=" + hex(sim_reg_read32(0x1000000Cu)));
    __atomic_store_n(&bustest::scratch(kPeeked), 1u, __ATOMIC_RELEASE);
    sim_xpb_slave_request(mine, me);
  }
  for (int i = 0; i < 1000000 && !served; ++i) sim_irq_enable();
  say("served core=" + std::to_string(me) + " n=" + std::to_string(served) +
      " held=" + std::to_string(xpb_int_ack_is_held() || xpb_spinlock_holder[2] == me));
  ASSERT_TRUE(meet(kServed));

  if (me == 2) {
    xpbint_core_cleanup();
    __atomic_store_n(&bustest::scratch(kCleaned), 1u, __ATOMIC_RELEASE);
  } else {
    ASSERT_TRUE(bustest::wait_for(kCleaned));
    struct sim_xpb_icu_view v1, v2;
    sim_xpb_icu_view(1, &v1);
    sim_xpb_icu_view(2, &v2);
    int used = 0;
    for (unsigned l = 0; l < 8; ++l) used += xpbint_used_int_lines[l] != 0;
    say("after core 2's clean-up: used=" + std::to_string(used) + " mine=" + hex(xpbint_used_int_lines[line]) +
        " active1=" + std::to_string(v1.active) + " active2=" + std::to_string(v2.active));
    xpbint_core_cleanup();
    used = 0;
    for (unsigned l = 0; l < 8; ++l) used += xpbint_used_int_lines[l] != 0;
    sim_xpb_icu_view(1, &v1);
    say("after core 1's clean-up: used=" + std::to_string(used) + " active1=" + std::to_string(v1.active) +
        " lines=" + hex(xpbint_def_int_line_user));
  }
  ASSERT_TRUE(meet(kEnd));
}

TEST(MultiCore, TwoCoresShareTheLinesAndServeTheirOwnSlots) {
  bustest::Launch r = bustest::launch(2, {"1=VT6411", "2=VT6201"}, "DISABLED_ShareTheBusLines");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto got = bustest::lines(r.out, std::regex("line core=([12]) line=(\\d) user=([0-9A-F]{8})"));
  ASSERT_EQ(got.size(), 2u) << r.out;
  int lines_seen = 0;
  for (const auto& g : got) {
    int core = std::stoi(g[1]), line = std::stoi(g[2]);
    lines_seen |= 1 << line;
    EXPECT_EQ(std::stoul(g[3].str(), nullptr, 16), static_cast<unsigned long>(core) | static_cast<unsigned long>(core)
                                                                                          << 28)
        << r.out;
  }
  EXPECT_EQ(lines_seen, 0x6) << "lines 1 and 2, one each\n" << r.out;
  EXPECT_NE(r.out.find("foreign core=1 result=305419896"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("foreign core=2 result=305419896"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("xpbint_internal_slave_int_init(): I/O board at XPB offset 0x20 is not initialized!"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("peek core=1 vector=00000087"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("served core=1 n=1 held=0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("served core=2 n=1 held=0"), std::string::npos) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m,
                                std::regex("after core 2's clean-up: used=1 mine=([0-9A-F]{8}) active1=1 "
                                           "active2=0")))
      << r.out;
  EXPECT_EQ(m[1].str(), "10000001");
  EXPECT_NE(r.out.find("after core 1's clean-up: used=0 active1=0 lines=00000000"), std::string::npos) << r.out;
}

}  // namespace
