// Virtual links between two core processes of one board, started by the board launcher:
// the connection handshake in either order (and the first end asking again before its
// partner), a triple-buffered stream of blocks that the reader never sees torn, and a
// line raised over the virtual link reaching the partner's handler through the internal
// link's routing, the partner's stepped clock caught up with the sender's when its
// handler runs (the cores of an unnamed board run on stepped clocks). On one core: the
// topology configuration with ports that other cores own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include "bus_launch.hpp"
#include "init3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "msg_capture.hpp"
#include "vtvl3626.h"
#include "vtvl_mp.h"
#include "vvl.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"

namespace {

using bustest::lines;
using bustest::meet;
using bustest::say;
using bustest::scratch;

// Core 0's port 1 is joined to core 1's port 2.
constexpr unsigned kPort[2] = {1, 2};
constexpr unsigned kArrived = 0, kFirstAsked = 1, kBothAsked = 2, kStreamDone = 3, kHandlerReady = 4, kRaised = 5,
                   kEnd = 6;
constexpr unsigned kBlocks = 3000, kWords = 64, kLine = 5;

// Clocks of the three raises (core 0) and of the handler's three calls (core 1), two
// scratch words each.
constexpr unsigned kSenderTime = 8, kHandlerTime = 16;

volatile std::uint64_t& clock_word(unsigned at, int k) {
  return *reinterpret_cast<volatile std::uint64_t*>(&scratch(at + 2u * unsigned(k)));
}

volatile int line_calls;
void on_line(int entry) {
  if (entry != int(kLine) || line_calls >= 3) return;
  __atomic_store_n(&clock_word(kHandlerTime, line_calls), sim_tsc_read(), __ATOMIC_RELEASE);
  line_calls = line_calls + 1;
}

int connected_records() {
  int n = 0;
  for (unsigned i = 0; i < 16; i++) n += vvl_connection_at(i)->state != VVL_FREE;
  return n;
}

TEST(Core, DISABLED_VirtualLink) {
  ktest_boot();
  ASSERT_EQ(sim_basemod_cores(), 2u);
  const int me = vvl_core_number(), other = 1 - me;
  const unsigned port = kPort[me];
  const int first = std::atoi(std::getenv("VVL_FIRST"));
  const bool again = std::getenv("VVL_AGAIN") != nullptr;
  ASSERT_TRUE(meet(kArrived));

  vvl_connection_struct* c = nullptr;
  if (me == first) {
    c = ptVvlGetConnection(me, int(port), other, int(kPort[other]), VVL_KIND_CONFIGURED);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, uint32_t(VVL_HALF_OPEN));
    if (again) {
      // Asking again before the partner: still waiting, never connected alone.
      EXPECT_EQ(ptVvlGetConnection(me, int(port), other, int(kPort[other]), VVL_KIND_CONFIGURED), c);
      EXPECT_EQ(c->state, uint32_t(VVL_HALF_OPEN));
    }
    __atomic_store_n(&scratch(kFirstAsked), 1u, __ATOMIC_RELEASE);
  } else {
    ASSERT_TRUE(bustest::wait_for(kFirstAsked));
    c = ptVvlGetConnection(me, int(port), other, int(kPort[other]), VVL_KIND_CONFIGURED);
    ASSERT_NE(c, nullptr);
  }
  ASSERT_TRUE(meet(kBothAsked));
  EXPECT_EQ(c->state, uint32_t(VVL_CONNECTED));
  EXPECT_EQ(connected_records(), 1);
  EXPECT_EQ(c->core_a, 0);
  EXPECT_EQ(c->port_a, int(kPort[0]));
  EXPECT_EQ(c->core_b, 1);
  EXPECT_EQ(c->port_b, int(kPort[1]));
  EXPECT_EQ(int(c->kind & VVL_KIND_MASK), VVL_KIND_CONFIGURED);
  atVlPort[port].window = uint32_t(uintptr_t(c));
  atVlPort[port].mode = VTVL_PORT_VIRTUAL;
  EXPECT_EQ(iVvlConnectionDetected(port), 1);
  EXPECT_EQ(uiVvlIsSrc(c, port), me == 0 ? 1u : 0u);

  // Core 0 streams blocks on buffered channel 3; core 1 takes the newest after each
  // switch. Every word of a block carries its number: a torn block mixes two.
  uint32_t block[kWords];
  if (me == 0) {
    for (uint32_t k = 1; k <= kBlocks; k++) {
      for (uint32_t& w : block) w = k;
      vt3626_vl_block_write(port, 3, 0, kWords, block, 1);
      vt3626_vl_write32(port, 9, 0, k);  // shared channel: how far the writer is
    }
    __atomic_store_n(&scratch(kStreamDone), 1u, __ATOMIC_RELEASE);
  } else {
    uint32_t last = 0, torn = 0, backwards = 0, reads = 0;
    for (;;) {
      const bool done = __atomic_load_n(&scratch(kStreamDone), __ATOMIC_ACQUIRE) != 0;
      vt3626_vl_block_read(port, 3, 0, kWords, block, 1);
      reads++;
      for (uint32_t w : block) torn += w != block[0];
      backwards += block[0] < last;
      last = block[0];
      if (done && last == kBlocks) break;
      if (done && reads > 10 * kBlocks) break;
    }
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(last, kBlocks) << "the newest block is the last one written";
    EXPECT_EQ(vt3626_vl_read32(port, 9, 0), kBlocks);
    EXPECT_EQ(vt3626_vl_read_buffer_is_updated(port, 3), 0);
  }

  // A line over the virtual link reaches the partner's handler table.
  ASSERT_EQ(vt3626_ipi_init(), 1);
  if (me == 1) {
    vt3626_ipi_install_handler(port, int(kLine), on_line);
    sim_irq_enable();
    __atomic_store_n(&scratch(kHandlerReady), 1u, __ATOMIC_RELEASE);
    ASSERT_TRUE(bustest::wait_for(kRaised));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line_calls < 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    EXPECT_EQ(line_calls, 3);
    if (sim_clock_is_stepped()) {
      for (int k = 0; k < 3; k++) {
        EXPECT_GE(clock_word(kHandlerTime, k), clock_word(kSenderTime, k)) << "line " << k << " came before its time";
      }
    }
  } else {
    ASSERT_TRUE(bustest::wait_for(kHandlerReady));
    for (int i = 0; i < 3; i++) {
      // On a stepped clock only this core's clock moves: far ahead of the partner's.
      if (sim_clock_is_stepped()) sim_clock_advance(50'000'000);
      __atomic_store_n(&clock_word(kSenderTime, i), sim_tsc_read(), __ATOMIC_RELEASE);
      vt3626_ipi_interrupt(port, kLine);
      // One raise at a time: wait until the partner's entry has acknowledged it.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        uint32_t pending =
            *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(sim_basemod_object()) + ZPR_BM_IVL +
                                                  (1u * 4u + kPort[1]) * ZPR_BM_IVL_STRIDE + ZPR_IVL_PENDING);
        if (!(pending & (1u << kLine))) break;
        std::this_thread::yield();
      }
    }
    __atomic_store_n(&scratch(kRaised), 1u, __ATOMIC_RELEASE);
  }
  ASSERT_TRUE(meet(kEnd));
  vVvlCleanup();
  say("core " + std::to_string(me) + " done");
}

void run_link(int first, bool again) {
  SCOPED_TRACE(std::string("first core ") + std::to_string(first) + (again ? ", asking twice" : ""));
  setenv("VVL_FIRST", std::to_string(first).c_str(), 1);
  if (again) setenv("VVL_AGAIN", "1", 1);
  bustest::Launch r = bustest::launch(2, {}, "DISABLED_VirtualLink");
  unsetenv("VVL_AGAIN");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(lines(r.out, std::regex("core [01] done")).size(), 2u) << r.out;
  EXPECT_EQ(lines(r.out, std::regex("\\[  PASSED  \\] 1 test")).size(), 2u) << r.out;
}

TEST(TwoCores, VirtualLinkInEitherOrder) {
  run_link(0, false);
  run_link(1, false);
  run_link(0, true);
  unsetenv("VVL_FIRST");
}

// ---- topology configuration on one core ---------------------------------------------------

struct TopologyCase {
  const char* name;
  int entry[2];  // what processor 3 (this core) asks of its port 1
  int owner;     // owner word of physical port 1 (-1 free)
  int tries;
  int result;
  const char* message;  // a message the configuration must give, or null
  int progress_lines = -1;  // how many "in progress" lines at the most (-1: not counted)
};

const TopologyCase kTopology[] = {
    {"external partner on a free port", {VTVL_EXT, VTVL_ANY}, -1, 1, 1, nullptr},
    {"external partner on a port another core owns",
     {VTVL_EXT_OPT, 2},
     2,
     1,
     0,
     "error (5, 0): Unable to configure velolink from CPU_3-VL_1 to CPU_EXT_OPT-VL_2"},
    {"another board on a port another core owns",
     {5, 0},
     2,
     1,
     0,
     "error (5, 0):    VL_1 is already used by CPU_7, please check your MP topology"},
    {"no tries", {VTVL_EXT, VTVL_ANY}, -1, 0, 0, "warning (5, 0): Configuring velolink topology failed for CPU_3."},
    // Each try on the stepped clock that nobody moves ends after some thousand passes:
    // the log says so once, not at every try.
    {"fifty tries on a clock that stands",
     {5, 0},
     2,
     50,
     0,
     "warning (5, 0): Configuring velolink topology failed for CPU_3.",
     1},
    {"no tries and nothing asked", {VTVL_NONE, VTVL_NONE}, -1, 0, 1, nullptr},
};

TEST(OneCore, DISABLED_Topology) {
  ktest_boot();
  vt3626_vl_init();
  const TopologyCase& c = kTopology[std::atoi(std::getenv("VVL_TOPOLOGY"))];
  std::vector<int> t(8 * 8, VTVL_NONE);
  t[(3 * 4 + 1) * 2] = c.entry[0];
  t[(3 * 4 + 1) * 2 + 1] = c.entry[1];
  if (c.entry[0] >= 0 && c.entry[0] < 8) {
    t[(c.entry[0] * 4 + c.entry[1]) * 2] = 3;
    t[(c.entry[0] * 4 + c.entry[1]) * 2 + 1] = 1;
  }
  static_cast<volatile int32_t*>(sgpvVelolinkMem)[1] = c.owner;
  sgiVvlCpuId[2] = 7;
  const int r = iVvlConfigureTopology(3, t.data(), 0.01, c.tries);
  std::printf("configured %d mode %u owner %d\n", r, atVlPort[1].mode,
              static_cast<volatile int32_t*>(sgpvVelolinkMem)[1]);
  EXPECT_EQ(sgiVvlCpuId[vvl_core_number()], 3);
}

TEST(OneCore, TopologyWithPortsOtherCoresOwn) {
  for (size_t i = 0; i < std::size(kTopology); i++) {
    const TopologyCase& c = kTopology[i];
    SCOPED_TRACE(c.name);
    setenv("VVL_TOPOLOGY", std::to_string(i).c_str(), 1);
    ktest::ChildResult r = ktest::run_disabled_test("OneCore.DISABLED_Topology");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("configured " + std::to_string(c.result)), std::string::npos) << r.err;
    if (c.message) { EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err; }
    if (c.result == 1 && c.entry[0] != VTVL_NONE) {
      EXPECT_NE(r.err.find("mode 1 owner 0"), std::string::npos) << "locked by this core\n" << r.err;
    }
    if (c.owner == 2) {
      EXPECT_NE(r.err.find("owner 2"), std::string::npos) << "never taken from its owner\n" << r.err;
    }
    if (c.progress_lines >= 0) {
      int n = 0;
      for (size_t at = r.err.find("topology in progress"); at != std::string::npos;
           at = r.err.find("topology in progress", at + 1))
        ++n;
      EXPECT_LE(n, c.progress_lines) << r.err;
    }
  }
  unsetenv("VVL_TOPOLOGY");
}

}  // namespace
