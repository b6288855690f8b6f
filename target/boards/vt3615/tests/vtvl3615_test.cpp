// The VT3615's link module: the stores its moves make (two 32-bit stores for an 8-byte
// move, the switching store last after the barrier), the module query, and a VT3615 on a
// fibre with a VT3626 (port 1 to port 2, stepped clocks): doubles both ways, switched
// blocks, and a line raised by the VT3626 arriving on board interrupt 13 + 1 and
// acknowledged through the port's pending register; and with another VT3615, a line and a
// link sub-interrupt raised by a VT3615; the start signal from a VT3615 reaching either.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ktest_child.hpp"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "vt3615.h"
#include "vtvl3615.h"
#include "vtvl_window.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"
#include "zpr_sim_ppc.h"

namespace {

constexpr unsigned kPort = 1, kPartnerPort = 2;
constexpr unsigned kIpiLine = 5;

std::vector<sim_link_access> logged(void (*what)()) {
  std::vector<sim_link_access> log(32);
  sim_link_log_start(log.data(), unsigned(log.size()), SIM_LINK_LOG_DATA);
  what();
  log.resize(sim_link_log_stop());
  return log;
}

struct Access {
  uint32_t op, word;
  bool alias;
};

// The accesses of a log as (operation, word of channel 3 on port 1, through the alias).
std::vector<Access> shape(const std::vector<sim_link_access> &log) {
  std::vector<Access> out;
  const uint32_t base = vtvl_word_address(kPort, 3, 0);
  for (const auto &a : log) {
    if (a.op == SIM_LINK_FENCE) {
      out.push_back({a.op, 0, false});
      continue;
    }
    out.push_back({a.op, ((a.addr & ~SIM_LINK_ALIAS) - base) / 4, (a.addr & SIM_LINK_ALIAS) != 0});
  }
  return out;
}

void expect_shape(const std::vector<Access> &got, const std::vector<Access> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].op, want[i].op) << "access " << i;
    EXPECT_EQ(got[i].word, want[i].word) << "access " << i;
    EXPECT_EQ(got[i].alias, want[i].alias) << "access " << i;
  }
}

constexpr uint32_t W = SIM_LINK_WRITE32, F = SIM_LINK_FENCE;
alignas(8) uint32_t block[5] = {0xB0, 0xB1, 0xB2, 0xB3, 0xB4};

TEST(Vt3615Link, SwitchingBlocksOfFiveAndFourWords) {
  // Pairs as two stores each; five: the last word through the alias after the barrier;
  // four: word 2 once more, the barrier, word 3 through the alias.
  expect_shape(shape(logged([] { vt3615_vl_block_write(kPort, 3, 100, 5, block, 1); })),
               {{W, 100, false}, {W, 101, false}, {W, 102, false}, {W, 103, false}, {F, 0, false}, {W, 104, true}});
  expect_shape(shape(logged([] { vt3615_vl_block_write(kPort, 3, 100, 4, block, 1); })), {{W, 100, false},
                                                                                          {W, 101, false},
                                                                                          {W, 102, false},
                                                                                          {W, 103, false},
                                                                                          {W, 102, false},
                                                                                          {F, 0, false},
                                                                                          {W, 103, true}});
  // Odd start: word by word, the last through the alias.
  expect_shape(shape(logged([] { vt3615_vl_block_write(kPort, 3, 101, 3, block, 1); })),
               {{W, 101, false}, {W, 102, false}, {F, 0, false}, {W, 103, true}});
  // Not switching, or a shared channel: plain stores only.
  expect_shape(shape(logged([] { vt3615_vl_block_write(kPort, 3, 100, 3, block, 0); })),
               {{W, 100, false}, {W, 101, false}, {W, 102, false}});
  EXPECT_TRUE(logged([] { vt3615_vl_block_write(kPort, 3, 100, 0, block, 1); }).empty());
}

TEST(Vt3615Link, DoublesAreTwoStoresHighHalfFirst) {
  static const double kValue = -1234.5;
  for (uint32_t word : {100u, 101u}) {
    static uint32_t at;
    at = word;
    auto log = logged([] { vt3615_vl_write64(kPort, 3, at, kValue); });
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].addr, vtvl_word_address(kPort, 3, word));
    EXPECT_EQ(log[0].value, vtvl_high_half(kValue));
    EXPECT_EQ(log[1].addr, vtvl_word_address(kPort, 3, word + 1));
    EXPECT_EQ(log[1].value, vtvl_low_half(kValue));
  }
  auto log = logged([] { vtvl_write64_and_switch(kPort, 3, 10, kValue); });
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].op, SIM_LINK_FENCE);
  EXPECT_EQ(log[2].addr, vtvl_word_address(kPort, 3, 11) | SIM_LINK_ALIAS);
}

TEST(Vt3615Link, ChannelWindowsForAnyChannelWithoutChecks) {
  EXPECT_EQ(vtvl_write_ptr_get(kPort, 3), vtvl_word_address(kPort, 3, 0));
  EXPECT_EQ(vtvl_read_ptr_get(kPort, 0), vtvl_word_address(kPort, 0, 0));
  EXPECT_EQ(vtvl_read_ptr_get(kPort, 9), vtvl_word_address(kPort, 9, 0)) << "no fibre: the port's own window";
}

TEST(Vt3615Link, DISABLED_ModuleQuery) { std::printf("module present=%d\n", vt3615_vl_module_present()); }

TEST(Vt3615Link, TheModuleIdentifierDecides) {
  for (const char *fitted : {"", "none"}) {
    SCOPED_TRACE(fitted);
    setenv(ZPR_LINK_MODULE_ENV, fitted, 1);
    ktest::ChildResult r = ktest::run_disabled_test("Vt3615Link.DISABLED_ModuleQuery");
    unsetenv(ZPR_LINK_MODULE_ENV);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(std::string("module present=") + (*fitted ? "0" : "1")), std::string::npos) << r.err;
  }
}

// ---- across a fibre with a VT3626 ------------------------------------------------------------

using linkpair::within;
bool meet() { return linkpair::meet(kPort); }

volatile int line_calls[16];
volatile unsigned last_line = 99;
void on_line(int entry) {
  last_line = unsigned(entry);
  line_calls[entry] = line_calls[entry] + 1;
}

void start_signal_send();

TEST(Launched, DISABLED_Vt3615Side) {
  ASSERT_TRUE(sim_link_connected(kPort));
  ASSERT_EQ(vt3615_vl_module_present(), 1);
  ASSERT_TRUE(within([] { return vt3615_vl_opto_signal_detect(kPort) == 1; }));
  ASSERT_TRUE(meet());

  // Doubles: written here at an even and an odd word, read there through both paths.
  vt3615_vl_write64(kPort, 9, 100, 3.141592653589793);
  vt3615_vl_write64(kPort, 9, 103, -2.5e-300);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // the partner's are written
  EXPECT_EQ(vt3615_vl_read64(kPort, 9, 200), 2.718281828459045);
  EXPECT_EQ(vt3615_vl_read64(kPort, 9, 203), 1e300);

  // Switched blocks of five and four words on a buffered channel.
  vt3615_vl_block_write(kPort, 3, 100, 5, block, 1);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // read
  vt3615_vl_block_write(kPort, 4, 100, 4, block, 1);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());

  // A line raised there: board interrupt 14, the dispatcher with the line from the
  // pending register, acknowledged so that the next raise comes again.
  vtvl_ipi_sint_init();
  EXPECT_EQ(vt3615_ipi_install_handler(kPort, int(kIpiLine), on_line), ipi_default_handler);
  EXPECT_EQ(vt3615_get_interrupt_vector(VT3615_LINE_LINK0 + kPort), (vt3615_int_handler)vtvl_ipi_dispatcher_vl_1);
  sim_irq_enable();
  ASSERT_TRUE(meet());
  ASSERT_TRUE(within([] { return line_calls[kIpiLine] >= 1; }));
  EXPECT_EQ(last_line, kIpiLine);
  EXPECT_EQ(sim_reg_read32(vtvl_register_address(kPort, SIM_LINK_PENDING)), 0u) << "acknowledged";
  ASSERT_TRUE(meet());
  ASSERT_TRUE(within([] { return line_calls[kIpiLine] >= 2; }));
  for (unsigned n = 0; n < 16; ++n) EXPECT_EQ(line_calls[n], n == kIpiLine ? 2 : 0) << "line " << n;
  ASSERT_TRUE(meet());
  sim_irq_disable();
  ASSERT_TRUE(meet());  // the partner waits for the start
  start_signal_send();
  ASSERT_TRUE(meet());
}

// The start signal is a wire: the master's control bit 18 raises bit 18 of its partners'
// interrupt status (line 19), held masked here so that it stays latched.
constexpr uint32_t kStartBit = 1u << 18;
constexpr unsigned kStartLine = 19;
void start_signal_send() { sim_reg_write32(SIM_VT3615_CONTROL, sim_reg_read32(SIM_VT3615_CONTROL) | kStartBit); }
bool start_signal_seen() {
  return within([] { return (sim_reg_read32(SIM_VT3615_INT_PENDING) & kStartBit) != 0; });
}

// Two VT3615s, port 1 to port 2: a double, a line, a link sub-interrupt and the start
// signal.
constexpr unsigned kLine = 7, kSub = 40;
volatile int sub_calls;
void on_sub(int entry) {
  if (entry == int(16 + kSub)) sub_calls = sub_calls + 1;
}

TEST(Launched, DISABLED_Vt3615Raiser) {
  ASSERT_TRUE(within([] { return vt3615_vl_opto_signal_detect(1) == 1; }));
  vtvl_ipi_sint_init();
  vt3615_ipi_sint_max_snd_set(1, 64);
  ASSERT_TRUE(linkpair::meet(1));  // the partner's handlers are installed
  vt3615_vl_write64(1, 9, 10, 6.02e23);
  ASSERT_TRUE(linkpair::meet(1));
  vt3615_ipi_interrupt(1, kLine);
  ASSERT_TRUE(linkpair::meet(1));  // taken
  EXPECT_EQ(vtvl_ipi_sint_interrupt(1, int(kSub)), 0);
  ASSERT_TRUE(linkpair::meet(1));
  ASSERT_TRUE(linkpair::meet(1));  // the partner waits for the start
  start_signal_send();
  ASSERT_TRUE(linkpair::meet(1));
}

TEST(Launched, DISABLED_Vt3615Receiver) {
  ASSERT_TRUE(within([] { return vt3615_vl_opto_signal_detect(2) == 1; }));
  vtvl_ipi_sint_init();
  vt3615_ipi_sint_max_rcv_set(2, 64);
  vt3615_ipi_install_handler(2, int(kLine), on_line);
  vt3615_ipi_install_handler(2, int(16 + kSub), on_sub);
  EXPECT_EQ(vt3615_get_interrupt_vector(VT3615_LINE_LINK0 + 2), (vt3615_int_handler)vtvl_ipi_dispatcher_vl_2);
  sim_irq_enable();
  ASSERT_TRUE(linkpair::meet(2));
  ASSERT_TRUE(linkpair::meet(2));
  EXPECT_EQ(vt3615_vl_read64(2, 9, 10), 6.02e23);
  ASSERT_TRUE(within([] { return line_calls[kLine] >= 1; }));
  EXPECT_EQ(last_line, kLine);
  ASSERT_TRUE(linkpair::meet(2));
  ASSERT_TRUE(within([] { return sub_calls >= 1; }));
  ASSERT_TRUE(linkpair::meet(2));
  sim_irq_disable();
  vt3615_disable_hardware_int(kStartLine);
  vt3615_reset_interrupt_flag(kStartLine);
  EXPECT_EQ(sim_reg_read32(SIM_VT3615_INT_PENDING) & kStartBit, 0u);
  ASSERT_TRUE(linkpair::meet(2));
  EXPECT_TRUE(start_signal_seen());
  ASSERT_TRUE(linkpair::meet(2));
  EXPECT_EQ(line_calls[kLine], 1);
  EXPECT_EQ(line_calls[13], 0) << "the sub-interrupt line goes to the sub-interrupt's entry";
  EXPECT_EQ(sub_calls, 1);
}

void expect_pair_passed(linkpair::Pair &pair) {
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

TEST(Vt3615Link, WithAnotherVt3615OnTheFibre) {
  linkpair::Pair pair(1, 2);
  ASSERT_TRUE(pair.start("DISABLED_Vt3615Raiser", "DISABLED_Vt3615Receiver", {"ZPR_CLOCK=stepped"}));
  expect_pair_passed(pair);
}

TEST(Vt3615Link, WithAVt3626OnTheFibre) {
  linkpair::Pair pair(kPort, kPartnerPort);
  ASSERT_TRUE(pair.start("DISABLED_Vt3615Side", "DISABLED_Vt3626Side", {"ZPR_CLOCK=stepped"}, ZPR_VT3626_PARTNER));
  expect_pair_passed(pair);
}

}  // namespace
