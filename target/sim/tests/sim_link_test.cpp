// Link hardware between two board processes: port 1 of board A and port 2 of board B are
// joined by one fibre. Words, switched blocks and 64-bit moves arrive at the partner and
// never at the writer; a trigger raises the partner's link interrupt and carries the
// sender's stepped clock; unplugging and killing a board clear the signal at the other
// end, and the fibre goes when both ends are gone. The boards are this executable again,
// each running one disabled case; they pace each other through words of channel 15.
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "link_pair.hpp"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {

constexpr unsigned kPortA = 1, kPortB = 2;
constexpr uint32_t kLineA = 5;

unsigned own_port() { return std::getenv("ZPR_LINK1") ? kPortA : kPortB; }
uint32_t base() { return SIM_LINK_BASE(own_port()); }
uint32_t word(unsigned c, unsigned w) { return base() + SIM_LINK_CHANNEL(c) + 4 * w; }
uint32_t reg(uint32_t off) { return base() + SIM_LINK_REGS + off; }
uint32_t status() { return sim_reg_read32(reg(SIM_LINK_CONTROL)); }

template <typename F>
bool within(F done, int seconds = 30) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Step n of the two boards: this end says it got there and waits for the other.
bool meet(uint32_t n) {
  sim_reg_write32(word(15, 0), n);
  return within([n] { return sim_reg_read32(word(15, 0)) >= n; });
}

bool signal_seen() {
  return within([] { return (status() & ZPR_LINK_STATUS_SIGNAL) != 0; });
}
bool signal_lost() {
  return within([] { return (status() & ZPR_LINK_STATUS_SIGNAL) == 0; });
}

volatile int lines_seen = -1;
volatile uint64_t clock_at_interrupt;

void on_link(unsigned) {
  uint32_t pending = sim_reg_read32(reg(SIM_LINK_PENDING));
  if (!pending) return;
  unsigned line = (pending >> 28) - 1;
  sim_reg_write32(reg(SIM_LINK_ACK), 1u << line);
  clock_at_interrupt = sim_tsc_read();
  lines_seen = static_cast<int>(line);
}

// ---- the boards -------------------------------------------------------------------------

TEST(Launched, DISABLED_WriterA) {
  ASSERT_TRUE(sim_link_connected(kPortA));
  ASSERT_TRUE(signal_seen());
  EXPECT_EQ(sim_reg_read32(reg(SIM_LINK_MODULE)) >> 16, 591u);
  sim_reg_write32(word(9, 5), 0xA5A50009u);
  for (unsigned i = 0; i < 10; ++i) sim_reg_write32(word(3, i), 0x300u + i);
  sim_reg_write32(word(3, 10) | SIM_LINK_ALIAS, 0x30Au);  // the last word switches
  sim_link_write64(base() + SIM_LINK_WIDE + SIM_LINK_CHANNEL(8) + 4 * 6, 0x1111222233334444ull);
  ASSERT_TRUE(sim_clock_is_stepped());
  sim_clock_advance(7000000);
  sim_reg_write32(reg(SIM_LINK_TRIGGER), 1u << kLineA);
  ASSERT_TRUE(meet(1));
  EXPECT_EQ(sim_reg_read32(word(9, 5)), 0xB5B50009u) << "the partner's word, not this end's";
  // Pointer stores into the send window land at the partner.
  auto* send = static_cast<volatile uint32_t*>(sim_board_to_ptr(sim_link_window(kPortA, 12, 1)));
  ASSERT_NE(send, nullptr);
  send[100] = 0xC0FFEE12u;
  ASSERT_TRUE(meet(2));
  ASSERT_TRUE(signal_lost()) << "the test unplugs the fibre";
}

TEST(Launched, DISABLED_ReaderB) {
  ASSERT_TRUE(sim_link_connected(kPortB));
  sim_ref_dispatch_install();
  sim_ref_set_handler(VT3626_INT_LINK0 + kPortB, on_link);
  sim_reg_write32(reg(SIM_LINK_MASK), ~(1u << kLineA));
  sim_reg_write32(SIM_VT3626_INT_MASK, ~(1u << (VT3626_INT_LINK0 + kPortB - 1)));
  ASSERT_TRUE(signal_seen());
  sim_reg_write32(word(9, 5), 0xB5B50009u);
  ASSERT_TRUE(within([] { return lines_seen >= 0; }));
  EXPECT_EQ(lines_seen, static_cast<int>(kLineA));
  EXPECT_GE(clock_at_interrupt, 7000000u) << "the receiver's clock is moved up to the sender's";
  ASSERT_TRUE(meet(1));

  EXPECT_EQ(sim_reg_read32(word(9, 5)), 0xA5A50009u);
  EXPECT_EQ(status() & 0xFFu, 1u << 3) << "channel 3 holds a newer block";
  EXPECT_EQ(sim_reg_read32(word(3, 4)), 0u) << "before the read switch: the old buffer";
  (void)sim_reg_read32(word(3, 0) | SIM_LINK_ALIAS);
  for (unsigned i = 0; i <= 10; ++i) EXPECT_EQ(sim_reg_read32(word(3, i)), 0x300u + i) << i;
  EXPECT_EQ(status() & 0xFFu, 0u);
  EXPECT_EQ(sim_link_read64(base() + SIM_LINK_WIDE + SIM_LINK_CHANNEL(8) + 4 * 6), 0x1111222233334444ull);
  EXPECT_EQ(sim_reg_read32(word(8, 6)), 0x33334444u);
  EXPECT_EQ(sim_reg_read32(word(8, 7)), 0x11112222u);
  ASSERT_TRUE(meet(2));
  auto* receive = static_cast<volatile uint32_t*>(sim_board_to_ptr(sim_link_window(kPortB, 12, 0)));
  ASSERT_NE(receive, nullptr);
  EXPECT_EQ(receive[100], 0xC0FFEE12u);
  EXPECT_EQ(sim_reg_read32(word(12, 100)), 0xC0FFEE12u);
  ASSERT_TRUE(signal_lost()) << "the test unplugs the fibre";
}

TEST(Launched, DISABLED_Survivor) {
  ASSERT_TRUE(signal_seen());
  ASSERT_TRUE(meet(1));
  ASSERT_TRUE(signal_lost()) << "the partner is killed";
  sim_reg_write32(reg(SIM_LINK_TRIGGER), 1u);  // raises nothing anywhere
  sim_reg_write32(word(9, 0), 1u);
  std::puts("survivor: partner gone");
}

TEST(Launched, DISABLED_Victim) {
  ASSERT_TRUE(signal_seen());
  ASSERT_TRUE(meet(1));
  std::this_thread::sleep_for(std::chrono::seconds(60));  // killed before this ends
}

// Line 6 is routed back by B's port. B closes its gate the moment the line has come in,
// before its link thread may have looked: the line came in through an open gate, so it
// still goes back to A.
constexpr uint32_t kRouted = 6;
uint32_t pending_line() { return sim_reg_read32(reg(SIM_LINK_PENDING)) >> 28; }

TEST(Launched, DISABLED_RouteRaiser) {
  sim_reg_write32(reg(SIM_LINK_MASK), ~(1u << kRouted));
  ASSERT_TRUE(signal_seen());
  ASSERT_TRUE(meet(1));
  sim_reg_write32(reg(SIM_LINK_TRIGGER), 1u << kRouted);
  EXPECT_TRUE(within([] { return pending_line() == kRouted + 1; })) << "the routed line never came back";
  ASSERT_TRUE(meet(2));
}

TEST(Launched, DISABLED_RouteCloser) {
  sim_reg_write32(reg(SIM_LINK_LINE_CONFIG), 2u << (2 * kRouted));
  sim_reg_write32(reg(SIM_LINK_MASK), ~(1u << kRouted | 1u << (kRouted + 15)));
  ASSERT_TRUE(signal_seen());
  ASSERT_TRUE(meet(1));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pending_line() != kRouted + 1) ASSERT_LT(std::chrono::steady_clock::now(), until);  // no sleep: be first
  sim_reg_write32(reg(SIM_LINK_MASK), 0xFFFFFFFFu);
  ASSERT_TRUE(meet(2));
}

// A raised line carries the sender's clock; the receiver's link thread and its CPU may both
// move the stepped clock up to it. The seam holds the link thread in its move until the
// CPU has made its own: the clock must stop at the sender's time, not go a second stretch
// beyond it (on a pair stepped through the master, that fired the slave's next step early
// and left the step after it with nothing to fire).
constexpr uint64_t kStamp = 7000000, kLaterStamp = kStamp + 1000;
pthread_t cpu_thread;
volatile int link_thread_held, cpu_caught_up;

void hold_link_thread(unsigned) {
  if (pthread_equal(pthread_self(), cpu_thread)) return;
  link_thread_held = 1;
  (void)within([] { return cpu_caught_up != 0; });
}

TEST(Launched, DISABLED_StampSender) {
  ASSERT_TRUE(signal_seen());
  ASSERT_TRUE(meet(1));
  ASSERT_LT(sim_tsc_read(), kStamp);
  sim_clock_advance(kStamp - sim_tsc_read());
  sim_reg_write32(reg(SIM_LINK_TRIGGER), 1u << kLineA);
  ASSERT_TRUE(meet(2));
  sim_clock_advance(kLaterStamp - kStamp);
  sim_reg_write32(reg(SIM_LINK_TRIGGER), 1u << kLineA);
  ASSERT_TRUE(meet(3));
}

TEST(Launched, DISABLED_StampCatcher) {
  cpu_thread = pthread_self();
  sim_link_set_catch_up_seam(hold_link_thread);
  ASSERT_TRUE(signal_seen());
  ASSERT_TRUE(meet(1));
  ASSERT_TRUE(within([] { return link_thread_held != 0; })) << "the link thread never moved the clock";
  ASSERT_LT(sim_tsc_read(), kStamp / 2);
  sim_reg_write32(reg(SIM_LINK_MASK), 0xFFFFFFFFu);  // the CPU catches up as well
  EXPECT_EQ(sim_tsc_read(), kStamp);
  cpu_caught_up = 1;
  ASSERT_TRUE(meet(2));
  ASSERT_TRUE(within([] { return sim_tsc_read() >= kLaterStamp; }));
  EXPECT_EQ(sim_tsc_read(), kLaterStamp) << "the clock went past the sender's";
  ASSERT_TRUE(meet(3));
  sim_link_set_catch_up_seam(nullptr);
}

// ---- the test ------------------------------------------------------------------------------

bool both_at(const linkpair::FibreView& v, uint32_t step) {
  return within([&] { return v.get()->dir[0].shared[7][0] >= step && v.get()->dir[1].shared[7][0] >= step; });
}

TEST(Fibre, CarriesWordsBlocksAndLinesBetweenTwoBoardsAndUnplugs) {
  linkpair::Pair pair(kPortA, kPortB);
  ASSERT_TRUE(pair.start("DISABLED_WriterA", "DISABLED_ReaderB", {"ZPR_CLOCK=stepped"}));
  ASSERT_TRUE(within([&] { return linkpair::fibre_ready(pair.fibre()); }));
  linkpair::FibreView view(pair.fibre());
  ASSERT_NE(view.get(), nullptr);
  ASSERT_TRUE(both_at(view, 2)) << pair.logs();
  __atomic_store_n(&view.get()->plugged, 0u, __ATOMIC_RELEASE);
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
  EXPECT_FALSE(linkpair::shm_exists(pair.fibre())) << "the last end to leave removes the fibre";
}

TEST(Fibre, AKilledBoardLeavesItsPartnerRunningAndTheFibreGoesWithTheLastEnd) {
  linkpair::Pair pair(kPortA, kPortB);
  ASSERT_TRUE(pair.start("DISABLED_Survivor", "DISABLED_Victim"));
  ASSERT_TRUE(within([&] { return linkpair::fibre_ready(pair.fibre()); }));
  linkpair::FibreView view(pair.fibre());
  ASSERT_NE(view.get(), nullptr);
  ASSERT_TRUE(both_at(view, 1)) << pair.logs();
  pid_t victim = linkpair::Pair::wait_image(pair.b());
  ASSERT_GT(victim, 0);
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  pair.wait(pair.a());
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_NE(pair.a().out.find("survivor: partner gone"), std::string::npos) << pair.a().out;
  pair.wait(pair.b());
  EXPECT_NE(pair.b().exit_code, 0);
  EXPECT_FALSE(linkpair::shm_exists(pair.fibre()));
}

TEST(Fibre, ALineThatCameInThroughAnOpenGateGoesOnWhenTheGateClosesAtOnce) {
  linkpair::Pair pair(kPortA, kPortB);
  ASSERT_TRUE(pair.start("DISABLED_RouteRaiser", "DISABLED_RouteCloser"));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

TEST(Fibre, TwoThreadsCatchingUpWithTheSenderStopTheClockAtItsTime) {
  linkpair::Pair pair(kPortA, kPortB);
  ASSERT_TRUE(pair.start("DISABLED_StampSender", "DISABLED_StampCatcher", {"ZPR_CLOCK=stepped"}));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

}  // namespace
