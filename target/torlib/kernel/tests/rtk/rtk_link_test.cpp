// The kernel's link services across a fibre: board A (port 1) raises lines and link
// sub-interrupts and counts what comes back through the link driver's handlers; board B
// (port 2) binds tasks and forwarding entries to its link service 10. Both run this
// executable again on stepped clocks, synchronised by the link scanner, and pace each
// other through word 0 of channel 15. B's port 0 is emulated and joined to its own port 3
// through the internal link routing, so that B also has a port the hardware cannot reach
// from the fibre.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "init3626.h"
#include "ktest_boot.h"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "rtk3626.h"
#include "rtkit.h"
#include "vtvl3626.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {
volatile int idle_calls;
}
// The frame's idle function, as the kernel calls it in idle mode.
extern "C" void rtk_idle_function(void) { idle_calls = idle_calls + 1; }

namespace {

constexpr unsigned kPortA = 1, kPortB = 2;
constexpr unsigned kEmulated = 0, kLoopEnd = 3;  // B's internal link, one core
constexpr unsigned kSelfLoop = 1;                // B's emulated port joined to itself
constexpr int kService = RTK_SERVICE_LINK0 + kPortB;

bool is_a() { return std::getenv("ZPR_LINK1") != nullptr; }
unsigned port() { return is_a() ? kPortA : kPortB; }

using linkpair::within;
bool meet() { return linkpair::meet(port()); }

void synchronise_both() {
  ASSERT_NE(vt3626_vl_scanner_init(4376), nullptr);
  vtvl_scanner_struct* s = vt3626_vl_svc_ptr;
  s->mode[port()] = VTVL_SCAN_FALLBACK | VTVL_SCAN_WATCH;
  s->expected_port[port()] = VTVL_ANY;
  for (int i = 0; i < 400; i++) {
    sim_clock_advance(uint64_t(0.01 * double(sim_tsc_hz())));
    vt3626_vl_background_scan();
    uint32_t mine = s->state[port()] == 1;
    vt3626_vl_write32(port(), 15, 2, mine);
    ASSERT_TRUE(meet());
    const bool both = mine && vt3626_vl_read32(port(), 15, 2) == 1;
    ASSERT_TRUE(meet());
    if (both) return;
  }
  FAIL() << "no synchronisation";
}

void boot_linked() {
  ktest_boot();
  ASSERT_EQ(rtk_initialize(), 1);
  *vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER) = is_a() ? 5001 : 5002;
  ASSERT_TRUE(sim_link_connected(port()));
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_TRUE(within([] { return vt3626_vl_opto_signal_detect(port()) == 1; }));
  atVlPort[port()].mode = VTVL_PORT_PHYSICAL;
  vtvl_synchronized_init(2, is_a() ? 0 : 1);
  synchronise_both();
  ASSERT_EQ(vt3626_ipi_init(), 1);
  sim_irq_enable();
}

// What B binds on its link service: line or sub-interrupt, task or hook, mode and IPI.
enum Sub : int {
  kLocalLine = 5,        // released on A's raise
  kRoutedLine = 6,       // back to A in hardware, nothing runs on B
  kForwardedLine = 7,    // released, and line 9 forwarded to A by the handler
  kMarkerLine = 8,       // routed like 6: comes back after 6 would have
  kMixedLine = 10,       // routed back to A, and by the handler to the emulated port
  kLocalSint = 16 + 3,   // sub-interrupt 3, released
  kForwardSint = 16 + 5  // sub-interrupt 5, released, sub-interrupt 4 forwarded to A
};

constexpr int kIdleRounds = 4;

// ---- board A: raises and counts ------------------------------------------------------------

volatile int a_seen[16 + 32];
void a_count(int entry) { a_seen[entry] = a_seen[entry] + 1; }

TEST(Launched, DISABLED_Raiser) {
  boot_linked();
  for (int e : {6, 8, 9, 10, 16 + 4}) vt3626_ipi_install_handler(kPortA, e, a_count);
  ASSERT_TRUE(meet());  // B has bound and enabled
  for (int sub : {kLocalLine, kRoutedLine, kForwardedLine, kMarkerLine, kMixedLine})
    vt3626_ipi_interrupt(kPortA, static_cast<unsigned>(sub));
  vt3626_ipi_interrupt(kPortA, kLocalSint);
  vt3626_ipi_interrupt(kPortA, kForwardSint);
  EXPECT_TRUE(within([] { return a_seen[6] && a_seen[8] && a_seen[9] && a_seen[10] && a_seen[16 + 4]; }))
      << a_seen[6] << a_seen[8] << a_seen[9] << a_seen[10] << a_seen[16 + 4];
  ASSERT_TRUE(meet());  // B has checked its side and disabled line 6
  vt3626_ipi_interrupt(kPortA, kRoutedLine);
  vt3626_ipi_interrupt(kPortA, kMarkerLine);
  EXPECT_TRUE(within([] { return a_seen[8] == 2; }));
  EXPECT_EQ(a_seen[6], 1) << "a disabled entry closes its gate: line 6 no longer comes back";
  ASSERT_TRUE(meet());
  vt3626_ipi_install_handler(kPortA, 0, a_count);
  ASSERT_TRUE(meet());  // listening on line 0 before B's timer A drives it
  EXPECT_TRUE(within([] { return a_seen[0] >= 1; })) << "B's timer A reaches this board as line 0";
  ASSERT_TRUE(meet());
  for (int round = 0; round < kIdleRounds; ++round) {
    ASSERT_TRUE(meet());  // B is ready for the round
    vt3626_ipi_interrupt(kPortA, kLocalLine);
    vt3626_ipi_interrupt(kPortA, kForwardedLine);
    ASSERT_TRUE(meet());  // B has served both
  }
}

// ---- board B: the kernel's entries ------------------------------------------------------------

volatile int runs[16 + 32];
void run_task(rtk_task_struct* t) { runs[t->user_data] = runs[t->user_data] + 1; }
volatile int routed_hook_calls;
void routed_hook(int) { routed_hook_calls = routed_hook_calls + 1; }
volatile int loop_seen[16];
void loop_count(int entry) { loop_seen[entry] = loop_seen[entry] + 1; }

rtk_task_struct* task_for(int sub) {
  return rtk_create_task(run_task, 10, RTK_OVC_COUNT, nullptr, 0, static_cast<uint32_t>(sub));
}

uint32_t line_config(unsigned p, unsigned line) {
  return (sim_reg_read32(vtvl_register_address(p, 0x10u)) >> (2 * line)) & 3u;
}

TEST(Launched, DISABLED_Kernel) {
  boot_linked();
  // Emulated port 0 is joined to port 3 of this core; port 3's line 10 is counted.
  atVlPort[kEmulated].mode = VTVL_PORT_VIRTUAL;
  atVlPort[kLoopEnd].mode = VTVL_PORT_VIRTUAL;
  atVlPort[kSelfLoop].mode = VTVL_PORT_VIRTUAL;
  sim_reg_write32(0x1B000000u, (0x10u | kLoopEnd) << (8 * kEmulated) | (0x10u | kEmulated) << (8 * kLoopEnd) |
                                   (0x10u | kSelfLoop) << (8 * kSelfLoop));
  vt3626_ipi_install_handler(kLoopEnd, kMixedLine, loop_count);

  const int own = 2 << kPortB, emulated = 2 << kEmulated;
  struct Binding {
    int sub, mode, ipi;
    bool task;
  } bindings[] = {
      {kLocalLine, RTK_MODE_LOCAL, -1, true},
      {kRoutedLine, own, kRoutedLine, false},
      {kForwardedLine, RTK_MODE_LOCAL | own, 9, true},
      {kMarkerLine, own, kMarkerLine, false},
      {kMixedLine, RTK_MODE_LOCAL | own | emulated, kMixedLine, true},
      {kLocalSint, RTK_MODE_LOCAL, -1, true},
      {kForwardSint, RTK_MODE_LOCAL | own, 16 + 4, true},
  };
  for (const Binding& b : bindings) {
    ASSERT_EQ(rtk_bind_interrupt(kService, b.sub, b.task ? task_for(b.sub) : nullptr, 0.0, b.mode, b.ipi,
                                 b.task ? nullptr : routed_hook),
              0)
        << b.sub;
    ASSERT_EQ(rtk_subint_enable(kService, b.sub, -1), 0) << b.sub;
  }
  EXPECT_EQ(rtk_get_service_vector(kService), (vt3626_int_handler)rtk_velolink2_handler_general);
  const rtk_task_mapping_struct* sint = rtk_get_mapping_table_entry(kService, kLocalSint);
  EXPECT_EQ(sint->flags & RTK_F_INITIALISED, 0) << "sub-interrupt entries are served through line 13";
  EXPECT_NE(rtk_get_mapping_table_entry(kService, kLocalLine)->flags & RTK_F_INITIALISED, 0);

  // The receiving port's lines, and the gates and routes of the routed ones; the line of a
  // routed entry stays closed unless the handler still has work with it.
  uint32_t mask = vt3626_ipi_mask_get(kPortB);
  struct Line {
    unsigned line;
    bool open, routed;
  } lines[] = {{kLocalLine, true, false},  {kRoutedLine, false, true}, {kForwardedLine, true, false},
               {kMarkerLine, false, true}, {kMixedLine, true, true},   {13, true, false}};
  for (const Line& l : lines) {
    EXPECT_EQ((mask >> l.line & 1u) == 0, l.open) << "line " << l.line;
    if (l.routed) { EXPECT_EQ(mask >> (l.line + 15) & 1u, 0u) << "gate of line " << l.line; }
  }
  for (unsigned line : {kRoutedLine, kMarkerLine, kMixedLine}) EXPECT_EQ(line_config(kPortB, line), 2u) << line;
  EXPECT_EQ(line_config(kPortB, kForwardedLine), 0u) << "forwarded on another IPI: not routed";
  EXPECT_EQ(line_config(kEmulated, kMixedLine), 0u) << "no hardware route from the fibre to an emulated port";

  sim_link_access log[64];
  sim_link_log_start(log, 64, SIM_LINK_LOG_REGISTERS);
  ASSERT_TRUE(meet());
  EXPECT_TRUE(within([] {
    return runs[kLocalLine] && runs[kForwardedLine] && runs[kMixedLine] && runs[kLocalSint] && runs[kForwardSint] &&
           loop_seen[kMixedLine];
  }));
  unsigned n = sim_link_log_stop();
  // What this processor sent back itself: line 9, and line 13 for sub-interrupt 4; the
  // routed lines went in hardware.
  std::vector<uint32_t> triggers;
  for (unsigned i = 0; i < n; ++i)
    if (log[i].addr == SIM_LINK_BASE(kPortB) + SIM_LINK_REGS + SIM_LINK_TRIGGER)
      triggers.push_back(static_cast<uint32_t>(log[i].value));
  EXPECT_EQ(triggers, (std::vector<uint32_t>{1u << 9, 1u << 13}));
  for (int sub : {kLocalLine, kForwardedLine, kMixedLine, kLocalSint, kForwardSint})
    EXPECT_EQ(runs[sub], 1) << "sub-entry " << sub;
  EXPECT_EQ(loop_seen[kMixedLine], 1) << "the handler forwards to the emulated port once";
  EXPECT_EQ(routed_hook_calls, 0) << "routed lines never reach this processor's handler";
  ASSERT_EQ(rtk_subint_disable(kService, kRoutedLine, -1), 0);
  EXPECT_NE(vt3626_ipi_mask_get(kPortB) >> (kRoutedLine + 15) & 1u, 0u);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());
  EXPECT_EQ(routed_hook_calls, 0);

  // A timer A entry that forwards on IPI 0 has the port carry the timer as line 0.
  ASSERT_TRUE(meet());
  ASSERT_EQ(rtk_bind_interrupt(RTK_SERVICE_TIMER_A, 0, nullptr, 1e-3, own, 0, routed_hook), 0);
  ASSERT_EQ(rtk_subint_enable(RTK_SERVICE_TIMER_A, 0, -1), 0);
  EXPECT_EQ(line_config(kPortB, 0), 1u);
  for (int i = 0; i < 5; ++i) sim_clock_advance(sim_tsc_hz() / 1000);
  ASSERT_TRUE(meet());
  ASSERT_EQ(rtk_subint_disable(RTK_SERVICE_TIMER_A, 0, -1), 0);

  // Idle mode on line 5 (every second interrupt calls the idle function); line 7, also
  // active in idle mode, releases its task at every interrupt although its reload is 3.
  rtk_get_mapping_table_entry(kService, kLocalLine)->reload = 2;
  rtk_get_mapping_table_entry(kService, kForwardedLine)->reload = 3;
  ASSERT_EQ(rtk_define_idle_service(kService, kLocalLine), 0);
  ASSERT_EQ(rtk_define_subint_mode(kService, kForwardedLine, 3), 0);
  rtk_enter_idle_mode();
  EXPECT_EQ(rtk_get_service_vector(kService), (vt3626_int_handler)rtk_velolink2_handler_idle);
  EXPECT_EQ(rtk_get_mapping_table_entry(kService, kMixedLine)->flags & RTK_F_ENABLED, 0)
      << "not active in idle mode: disabled";
  const int before = runs[kLocalLine], forwarded_before = runs[kForwardedLine];
  for (int round = 0; round < kIdleRounds; ++round) {
    ASSERT_TRUE(meet());
    EXPECT_TRUE(within([&] { return runs[kForwardedLine] == forwarded_before + round + 1; })) << round;
    ASSERT_TRUE(meet());
  }
  EXPECT_EQ(idle_calls, kIdleRounds / 2);
  EXPECT_EQ(runs[kLocalLine], before) << "the idle source's task does not run in idle mode";
  rtk_leave_idle_mode();
  EXPECT_EQ(rtk_get_service_vector(kService), (vt3626_int_handler)rtk_velolink2_handler_general);

  // Between emulated ports the hardware routes as well: line 11 coming in on port 3 goes on
  // through port 1 while the entry is enabled, without this processor's handler.
  constexpr unsigned kLine = 11, kMarker = 12;
  constexpr int kLoopService = RTK_SERVICE_LINK0 + kLoopEnd;
  vt3626_ipi_install_handler(kSelfLoop, kLine, loop_count);
  vt3626_ipi_install_handler(kSelfLoop, kMarker, loop_count);
  vt3626_ipi_disable_bm(kSelfLoop, 1u << (kLine + 15));  // arriving there, it stops
  ASSERT_EQ(rtk_bind_interrupt(kLoopService, kLine, nullptr, 0.0, 2 << kSelfLoop, kLine, routed_hook), 0);
  ASSERT_EQ(rtk_subint_enable(kLoopService, kLine, -1), 0);
  EXPECT_EQ(line_config(kSelfLoop, kLine), 2u);
  vt3626_ipi_interrupt(kEmulated, kLine);
  EXPECT_TRUE(within([] { return loop_seen[kLine] == 1; }));
  ASSERT_EQ(rtk_subint_disable(kLoopService, kLine, -1), 0);
  vt3626_ipi_interrupt(kEmulated, kLine);
  vt3626_ipi_interrupt(kSelfLoop, kMarker);  // served after line 11 would have been
  EXPECT_TRUE(within([] { return loop_seen[kMarker] == 1; }));
  EXPECT_EQ(loop_seen[kLine], 1) << "the gate is shut";
  EXPECT_EQ(routed_hook_calls, 0);
}

TEST(AcrossTheFibre, LinkEntriesReleaseTasksAndForwardInHardwareOrByTheHandler) {
  linkpair::Pair pair(kPortA, kPortB);
  ASSERT_TRUE(pair.start("DISABLED_Raiser", "DISABLED_Kernel", {"ZPR_CLOCK=stepped"}));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

}  // namespace
