// The link driver and the inter-processor interrupts across a fibre: board A (port 1) and
// board B (port 2) run this executable again, each one disabled case, on stepped clocks,
// and pace each other through word 0 of channel 15. Block writes of every shape arrive
// whole and in the order the partner needs (the alias store last, after a fence); a
// switched block is never torn by later unswitched writes; lines and sub-interrupts reach
// the partner's handlers once per raise. The initialisation's version check and handler
// installation limits run in processes of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "vtvcm.h"
#include "vtvl3626.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {

// Both processes share these two constants: the writer and raiser cases act on kPortA, the reader
// and handler cases on kPortB.
constexpr unsigned kPortA = 1, kPortB = 2;

// Only the presence of ZPR_LINK1 counts, not its value. The process that finds it runs as port 1,
// the other as port 2.
bool is_a() { return std::getenv("ZPR_LINK1") != nullptr; }
unsigned port() { return is_a() ? kPortA : kPortB; }

using linkpair::within;
bool meet() { return linkpair::meet(port()); }

// Each launched case starts here. The closing meet() holds both boards until each has initialised
// its driver and seen the optical signal, so neither touches the link while its partner is still
// booting.
void boot_linked() {
  ktest_boot();
  ASSERT_TRUE(sim_link_connected(port()));
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_TRUE(within([] { return vt3626_vl_opto_signal_detect(port()) == 1; }));
  atVlPort[port()].mode = VTVL_PORT_PHYSICAL;
  ASSERT_TRUE(meet());
}

// The case index sits above bit 12 and the word index below it, so case 3, word 2 gives
// 0x5A003002. No two cases share a value, and data left over from an earlier case shows up as a
// mismatch.
uint32_t pattern(unsigned i, unsigned k) { return 0x5A000000u | i << 12 | k; }

// ---- block writes -----------------------------------------------------------------------

struct BlockCase {
  uint32_t n, word;
  bool aligned, switching;
  unsigned channel;
};

// Writer and reader each build this list and pair their work by index alone, so the order must be
// the same in both processes. It holds 80 cases: two channels, switched or not, aligned or not,
// two start words, five lengths. Channel 3 is buffered, channel 9 is shared.
std::vector<BlockCase> block_cases() {
  std::vector<BlockCase> cases;
  for (unsigned channel : {3u, 9u})
    for (bool switching : {false, true})
      for (bool aligned : {true, false})
        for (uint32_t word : {100u, 101u})
          for (uint32_t n = 1; n <= 5; ++n) cases.push_back({n, word, aligned, switching, channel});
  return cases;
}

std::string describe(const BlockCase& c) {
  return "n=" + std::to_string(c.n) + " word=" + std::to_string(c.word) + (c.aligned ? " aligned" : " unaligned") +
         (c.switching ? " switch" : " plain") + " channel=" + std::to_string(c.channel);
}

// What the writer's accesses must look like: 8-byte moves for the pairs when the source is
// aligned and the word even, the rest word by word; when switching, the final word once
// more through the alias, after a fence, as the very last access.
void check_log(const BlockCase& c, const sim_link_access* log, unsigned n_log) {
  uint32_t base = SIM_LINK_BASE(kPortA) + SIM_LINK_CHANNEL(c.channel);
  // An odd start word rules out 8-byte moves even for an aligned source: at word 101 all five
  // words of n=5 are expected as single stores.
  bool wide = c.aligned && c.n >= 2 && c.word % 2 == 0;
  // Channels above 7 have no buffer to switch, so a switched request on channel 9 must look
  // exactly like a plain one, without fence or alias store.
  bool switching = c.switching && c.channel <= 7;
  std::vector<sim_link_access> want;
  uint32_t plain_from = 0;
  if (wide) {
    for (uint32_t k = 0; k < c.n / 2; ++k)
      want.push_back({SIM_LINK_WRITE64, base + SIM_LINK_WIDE + 4 * (c.word + 2 * k), 0});
    // With n=5 at word 100 the pairs cover words 100 to 103 and plain_from is 4. Unswitched, word
    // 104 follows as a single store; switched, plain_to is also 4, so word 104 goes out through
    // the alias alone.
    plain_from = c.n - (c.n % 2);
    // An even switched block has its last pair stored wide and then again in single words. For n=4
    // at word 100 the order is wide 100, wide 102, single 102, fence, alias 103.
    if (switching && c.n % 2 == 0) plain_from = c.n - 2;
  }
  uint32_t plain_to = switching ? c.n - 1 : c.n;
  for (uint32_t k = plain_from; k < plain_to; ++k) want.push_back({SIM_LINK_WRITE32, base + 4 * (c.word + k), 0});
  if (switching) {
    want.push_back({SIM_LINK_FENCE, 0, 0});
    want.push_back({SIM_LINK_WRITE32, (base + 4 * (c.word + c.n - 1)) | SIM_LINK_ALIAS, 0});
  }
  // The count is asserted first because the loop below indexes want by the length of the log.
  // Values are not compared, so the zeros in want mean nothing; the reader process checks the
  // data.
  ASSERT_EQ(n_log, want.size()) << describe(c);
  for (unsigned i = 0; i < n_log; ++i) {
    EXPECT_EQ(log[i].op, want[i].op) << describe(c) << " access " << i;
    EXPECT_EQ(log[i].addr, want[i].addr) << describe(c) << " access " << i;
  }
}

// Two meetings frame each case: the first tells the reader that the block is out, the second holds
// the writer until it has been read. Without the second, the next case could overwrite words still
// being compared.
TEST(Launched, DISABLED_BlockWriter) {
  boot_linked();
  auto cases = block_cases();
  for (unsigned i = 0; i < cases.size(); ++i) {
    const BlockCase& c = cases[i];
    // raw is aligned to 8 bytes, so offset 0 gives an aligned source and offset 2 one that is
    // aligned to neither 8 nor 4 bytes.
    alignas(8) char raw[64];
    uint32_t words[5];
    for (uint32_t k = 0; k < c.n; ++k) words[k] = pattern(i, k);
    char* at = raw + (c.aligned ? 0 : 2);
    std::memcpy(at, words, sizeof words);
    sim_link_access log[32];
    sim_link_log_start(log, 32, SIM_LINK_LOG_DATA);
    vt3626_vl_block_write(kPortA, c.channel, c.word, c.n, reinterpret_cast<const uint32_t*>(at), c.switching);
    // Logging stops before the buffer switch and the meetings, whose own link accesses would
    // otherwise count against the block.
    unsigned n_log = sim_link_log_stop();
    check_log(c, log, n_log);
    // An unswitched block on a buffered channel reaches the reader with the next switch.
    if (c.channel <= 7 && !c.switching) vt3626_vl_write_buffer_switch(kPortA, c.channel);
    ASSERT_TRUE(meet());  // written
    ASSERT_TRUE(meet());  // read
  }
}

// The meetings mirror the writer's: wait until the case is written, compare, then release the
// writer. A meeting added on one side needs its counterpart on the other.
TEST(Launched, DISABLED_BlockReader) {
  boot_linked();
  auto cases = block_cases();
  for (unsigned i = 0; i < cases.size(); ++i) {
    const BlockCase& c = cases[i];
    ASSERT_TRUE(meet());
    uint32_t got[5] = {};
    // The last argument asks for a switch of the read buffer first, which applies to the buffered
    // channels only.
    vt3626_vl_block_read(kPortB, c.channel, c.word, c.n, got, c.channel <= 7);
    for (uint32_t k = 0; k < c.n; ++k) EXPECT_EQ(got[k], pattern(i, k)) << describe(c) << " word " << k;
    ASSERT_TRUE(meet());
  }
}

// ---- switched blocks and doubles ------------------------------------------------------------

constexpr unsigned kBlock = 64, kPartial = 30;

// The second block overlaps the first 30 words of the first one but is not switched, so the reader
// must still find all 64 words of 0xAA. The doubles on channel 9 start at an even and at an odd
// index to cover both placements.
TEST(Launched, DISABLED_SwitchWriter) {
  boot_linked();
  uint32_t a[kBlock], b[kPartial];
  for (unsigned k = 0; k < kBlock; ++k) a[k] = 0xAA000000u + k;
  for (unsigned k = 0; k < kPartial; ++k) b[k] = 0xBB000000u + k;
  vt3626_vl_block_write(kPortA, 2, 0, kBlock, a, 1);
  vt3626_vl_block_write(kPortA, 2, 0, kPartial, b, 0);  // the next block, not switched yet
  vt3626_vl_write64(kPortA, 9, 10, 1.5);
  vt3626_vl_write64(kPortA, 9, 21, -2.25);
  vtvl_write64_and_switch(kPortA, 4, 6, 3.75);
  ASSERT_TRUE(meet());
  // Keeps this board running until the reader has finished its checks.
  ASSERT_TRUE(meet());
}

// Copies the bits instead of converting the number: 1.5 is 0x3FF8000000000000, so its high half is
// 0x3FF80000 and its low half 0.
uint32_t half(double v, bool high) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return high ? static_cast<uint32_t>(b >> 32) : static_cast<uint32_t>(b);
}

TEST(Launched, DISABLED_SwitchReader) {
  boot_linked();
  ASSERT_TRUE(meet());
  // Must be asked before the block read below, whose switch consumes the update; the same question
  // afterwards expects 0.
  EXPECT_EQ(vt3626_vl_read_buffer_is_updated(kPortB, 2), 1);
  EXPECT_EQ(vt3626_vl_read_buffer_is_updated(kPortB, 9), 1) << "a shared channel is always up to date";
  uint32_t got[kBlock];
  vt3626_vl_block_read(kPortB, 2, 0, kBlock, got, 1);
  for (unsigned k = 0; k < kBlock; ++k) EXPECT_EQ(got[k], 0xAA000000u + k) << k;
  EXPECT_EQ(vt3626_vl_read_buffer_is_updated(kPortB, 2), 0);
  EXPECT_EQ(vt3626_vl_read64(kPortB, 9, 10), 1.5);
  EXPECT_EQ(vt3626_vl_read64(kPortB, 9, 21), -2.25);
  EXPECT_EQ(vt3626_vl_read32(kPortB, 9, 10), half(1.5, true)) << "the high half at the lower index";
  EXPECT_EQ(vt3626_vl_read32(kPortB, 9, 11), half(1.5, false));
  EXPECT_EQ(vt3626_vl_read32(kPortB, 9, 21), half(-2.25, true));
  EXPECT_EQ(vt3626_vl_read32(kPortB, 9, 22), half(-2.25, false));
  // The 64-bit read takes no switch argument, so the buffer is switched by hand before it.
  vt3626_vl_read_buffer_switch(kPortB, 4);
  EXPECT_EQ(vt3626_vl_read64(kPortB, 4, 6), 3.75);
  ASSERT_TRUE(meet());
}

// ---- lines and sub-interrupts ---------------------------------------------------------------

constexpr unsigned kLines[] = {0, 2, 7, 11, 14};
// These numbers lie on both sides of the limits in kCounts: 31 is refused at count 1 and accepted
// at 32, while 32 is refused at 32 and accepted at 33. Of the 16 pairings 10 deliver and 6 drop.
constexpr int kSubs[] = {0, 31, 32, 511};
constexpr unsigned kCounts[] = {1, 32, 33, 512};

// The handlers change these counters while the test body polls them; volatile makes each poll read
// memory again. The handlers spell out the addition because ++ on a volatile object is deprecated
// since C++20.
volatile int line_calls[16];
volatile int sub_calls[512];
void on_line(int entry) { line_calls[entry] = line_calls[entry] + 1; }
// Entries below 16 are the lines, so entry 16 is sub-interrupt 0 and entry 527 is 511. This
// handler may be called for entries in that range only, or the index leaves the array.
void on_sub(int entry) { sub_calls[entry - 16] = sub_calls[entry - 16] + 1; }

// Runs in lockstep with DISABLED_Handler: each meet() here answers one there, four before the
// loops, 32 inside them and one at the end. Changing either side alone shifts all later steps.
TEST(Launched, DISABLED_Raiser) {
  boot_linked();
  ASSERT_EQ(vt3626_ipi_init(), 1);
  vt3626_ipi_sint_max_snd_set(kPortA, 512);
  ASSERT_TRUE(meet());  // handlers installed
  for (unsigned n : kLines) vt3626_ipi_interrupt(kPortA, n);
  ASSERT_TRUE(meet());  // lines seen
  // Twice before the partner can acknowledge (it holds line 13 masked).
  EXPECT_EQ(vtvl_ipi_sint_interrupt(kPortA, 5), 0);
  EXPECT_EQ(vtvl_ipi_sint_interrupt(kPortA, 5), 1) << "merged with the unacknowledged raise";
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // delivered
  for (unsigned count : kCounts)
    for (int k : kSubs)
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(meet());  // the partner is ready for it
        // Expecting 0 in the second round as well shows that the first raise was acknowledged,
        // even when the number lies above the partner's receive count and was dropped.
        EXPECT_EQ(vtvl_ipi_sint_interrupt(kPortA, k), 0) << "k=" << k << " count=" << count << " round " << round;
      }
  ASSERT_TRUE(meet());
  // The send count was set to 512, so 511 is the last valid number.
  EXPECT_EQ(vtvl_ipi_sint_interrupt(kPortA, 512), -1);
  EXPECT_EQ(vtvl_ipi_sint_interrupt(kPortA, -1), -1);
}

TEST(Launched, DISABLED_Handler) {
  boot_linked();
  ASSERT_EQ(vt3626_ipi_init(), 1);
  for (unsigned n : kLines)
    EXPECT_EQ(vt3626_ipi_install_handler(kPortB, static_cast<int>(n), on_line), ipi_default_handler);
  vt3626_ipi_install_handler(kPortB, 16 + 5, on_sub);
  ASSERT_TRUE(meet());
  // Waits for at least one call per raised line; the exact counts are checked afterwards, so a
  // double delivery or a call on a line that was not raised fails there.
  ASSERT_TRUE(within([] {
    for (unsigned n : kLines)
      if (line_calls[n] < 1) return false;
    return true;
  }));
  for (unsigned n = 0; n < 16; ++n) {
    bool raised = false;
    for (unsigned l : kLines) raised |= l == n;
    EXPECT_EQ(line_calls[n], raised ? 1 : 0) << "line " << n;
  }
  // Masking comes before the meeting that lets the partner raise, and unmasking after the one that
  // says both raises are out. In any other order the first raise could be acknowledged early and
  // the second delivered separately.
  vt3626_ipi_disable(kPortB, 13);
  ASSERT_TRUE(meet());
  ASSERT_TRUE(meet());  // both raises are out
  vt3626_ipi_enable(kPortB, 13);
  ASSERT_TRUE(within([] { return sub_calls[5] >= 1; }));
  // The wait above ends at the first delivery; the pause gives a wrongly repeated one time to
  // arrive before the count is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(sub_calls[5], 1) << "two raises before the acknowledge: one delivery";
  ASSERT_TRUE(meet());

  const auto& r = vt3626_ipi_sint_receiver[kPortB];
  for (unsigned count : kCounts)
    for (int k : kSubs) {
      // The count is set before the handler is installed because an entry outside it ends the
      // application: sub-interrupt 32 is entry 48, which needs a count of at least 33.
      vt3626_ipi_sint_max_rcv_set(kPortB, count);
      bool delivered = static_cast<unsigned>(k) < count;
      if (delivered) vt3626_ipi_install_handler(kPortB, 16 + k, on_sub);
      for (int round = 0; round < 2; ++round) {
        // Both counters are sampled before the meeting, since the partner raises as soon as it is
        // past it.
        int before = sub_calls[k];
        uint32_t dropped = r.dropped;
        ASSERT_TRUE(meet());
        // Either outcome ends the wait, so a drop where a delivery was due is reported by the
        // checks below instead of by a timeout.
        ASSERT_TRUE(within([&] { return sub_calls[k] > before || r.dropped > dropped; }))
            << "k=" << k << " count=" << count;
        EXPECT_EQ(sub_calls[k] - before, delivered ? 1 : 0) << "k=" << k << " count=" << count;
        EXPECT_EQ(r.dropped - dropped, delivered ? 0u : 1u) << "k=" << k << " count=" << count;
      }
    }
  ASSERT_TRUE(meet());
}

// ---- initialisation and installation in processes of their own ------------------------------

void set_component(const char* version) {
  vcm_module_descriptor_struct* e = vcm_module_find(1024, nullptr);
  ASSERT_NE(e, nullptr);
  if (std::strcmp(version, "absent") == 0) {
    // A changed id makes later searches for 1024 come back empty, which is printed as status 99
    // below.
    e->id = 1025;  // the board has no link component entry
    return;
  }
  unsigned a, b, c;
  ASSERT_EQ(std::sscanf(version, "%u.%u.%u", &a, &b, &c), 3);
  vcm_version_update(e, a, b, c, VCM_TYPE_RELEASE, 0, 0);
}

// The printed lines are the result that the parent test searches. With too old a component the
// process ends inside vt3626_vl_init(), so nothing after that call is printed.
void init_with_component(const char* version) {
  ktest_boot();
  set_component(version);
  // Port 2 belongs to another core of the board.
  static_cast<volatile int32_t*>(sgpvVelolinkMem)[2] = 5;
  sim_link_access log[64];
  sim_link_log_start(log, 64, SIM_LINK_LOG_REGISTERS);
  int rc = vt3626_vl_init();
  unsigned n = sim_link_log_stop();
  std::printf("init rc=%d\n", rc);
  for (unsigned p = 0; p < 4; ++p) {
    std::string line = "port " + std::to_string(p) + ":";
    for (unsigned i = 0; i < n; ++i) {
      uint32_t page = SIM_LINK_BASE(p) + SIM_LINK_REGS;
      // The subtraction is unsigned, so an address below the page wraps to a large number and this
      // one comparison checks both bounds.
      if (log[i].addr - page >= 0x100u) continue;
      char item[40];
      std::snprintf(item, sizeof item, " %02x=%x", log[i].addr - page, static_cast<unsigned>(log[i].value));
      line += item;
    }
    std::printf("%s\n", line.c_str());
  }
  vcm_module_descriptor_struct* e = vcm_module_find(1024, nullptr);
  std::printf("component status=%u\n", e ? vcm_module_status_get(e) : 99u);
  std::printf("software=%d\n", vcm_module_status_get(vcm_module_find(4613, nullptr)) == 1 ? 1 : 0);
  std::fflush(stdout);
}

TEST(Init, DISABLED_ComponentAbsent) { init_with_component("absent"); }
TEST(Init, DISABLED_ComponentTooOld) { init_with_component("1.2.5"); }
TEST(Init, DISABLED_ComponentNewEnough) { init_with_component("1.3.0"); }

TEST(Init, TheLinkComponentVersionDecidesAndOnlyThisCoresPortsAreReset) {
  // Each item is a register offset and its value in hex, in the order of access. As the match runs
  // from the port's name to the newline, an extra, missing or reordered access fails it.
  const std::string usable = " 24=ffffffff 10=0 00=1c00 00=1e00 00=1a00 00=1e00 00=1c00 00=1800\n";
  struct Row {
    const char* test;
    int exit_code;
    const char* component_status;
  } rows[] = {
      {"ComponentAbsent", 0, "component status=99"},
      {"ComponentTooOld", 1, nullptr},
      {"ComponentNewEnough", 0, "component status=1"},
  };
  for (const Row& row : rows) {
    ktest::ChildResult r = ktest::run_disabled_test(std::string("Init.DISABLED_") + row.test);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.test << "\n" << r.err;
    // A null status marks the row whose process must stop during initialisation: the error text
    // has to be there and the result line must not.
    if (!row.component_status) {
      EXPECT_NE(r.err.find("error (5, 111): Torlib3626 2.4 requires at least VT592 version 1.3"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("init rc="), std::string::npos) << r.err;
      continue;
    }
    EXPECT_NE(r.err.find("init rc=1\n"), std::string::npos) << row.test << "\n" << r.err;
    for (unsigned p : {0u, 1u, 3u})
      EXPECT_NE(r.err.find("port " + std::to_string(p) + ":" + usable), std::string::npos) << row.test << "\n" << r.err;
    // init_with_component() gave port 2 to owner 5, so its line must stay empty.
    EXPECT_NE(r.err.find("port 2:\n"), std::string::npos) << "another core's port is untouched\n" << r.err;
    EXPECT_NE(r.err.find(row.component_status), std::string::npos) << row.test << "\n" << r.err;
    EXPECT_NE(r.err.find("software=1"), std::string::npos) << r.err;
  }
}

// Without a call that sets the receive count, entry 47 (16 + 31) is the last one accepted and 48
// the first refused.
TEST(Install, DISABLED_Entry47) {
  ktest_boot();
  ASSERT_EQ(vt3626_ipi_init(), 1);
  EXPECT_EQ(vt3626_ipi_install_handler(0, 47, on_sub), ipi_default_handler);
  std::puts("47 installed");
  // Flushed because the next call ends the application, and the parent looks for this line as
  // proof that 47 was accepted.
  std::fflush(stdout);
  vt3626_ipi_install_handler(0, 48, on_sub);
}

// Runs without vt3626_ipi_init(), so the range check must hold before the interrupts are
// initialised.
TEST(Install, DISABLED_NegativeEntry) {
  ktest_boot();
  vt3626_ipi_install_handler(0, -1, on_sub);
}

TEST(Install, EntriesOutsideTheReceiveCountEndTheApplication) {
  ktest::ChildResult r = ktest::run_disabled_test("Install.DISABLED_Entry47");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("47 installed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("error (5, 128): vtvl_ipi_install_handler(): Interrupt number out of range"), std::string::npos)
      << r.err;
  r = ktest::run_disabled_test("Install.DISABLED_NegativeEntry");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("error (5, 128): vtvl_ipi_install_handler(): Interrupt number out of range"), std::string::npos)
      << r.err;
}

// Data and register accesses are both logged, so a count of 0 at the end covers every call above
// it. Ports run from 0 to 3, which makes 4 the first refused; a read from a refused port gives 0.
TEST(Driver, PortsAboveThreeAndEmptyBlocksTouchNothing) {
  ktest_boot();
  sim_link_access log[8];
  sim_link_log_start(log, 8, SIM_LINK_LOG_DATA | SIM_LINK_LOG_REGISTERS);
  uint32_t w[2] = {1, 2};
  vt3626_vl_write32(4, 8, 0, 1);
  vt3626_vl_block_write(0, 3, 0, 0, w, 1);
  vt3626_vl_block_write(7, 3, 0, 2, w, 1);
  vt3626_ipi_interrupt(4, 1);
  EXPECT_EQ(vt3626_vl_read32(5, 8, 0), 0u);
  EXPECT_EQ(sim_link_log_stop(), 0u);
  char text[48];
  EXPECT_STREQ(vtvl_cpu_str(text, 0, 2), "CPU_0-VL_2");
  EXPECT_STREQ(vtvl_cpu_str(text, -1, 127), "CPU_NONE-VL_NOT_CONNECTED");
  EXPECT_STREQ(vtvl_cpu_str(text, 0x7F01, 0x7E00), "CPU_EXT_OPT-VL_ANY");
  EXPECT_STREQ(vtvl_cpu_str(text, 0x7F00, -1), "CPU_EXT-VL_NONE");
}

// ---- the pairs -------------------------------------------------------------------------------

void run_pair(const char* a, const char* b) {
  linkpair::Pair pair(kPortA, kPortB);
  // Both processes get the same environment setting, which puts them on stepped clocks.
  ASSERT_TRUE(pair.start(a, b, {"ZPR_CLOCK=stepped"}));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  // The exit code alone is not enough: a run whose filter matches no test can also exit with 0, so
  // a misspelt case name would pass unnoticed.
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

TEST(AcrossTheFibre, BlockWritesOfEveryShapeArriveWhole) { run_pair("DISABLED_BlockWriter", "DISABLED_BlockReader"); }
TEST(AcrossTheFibre, ASwitchedBlockStaysWholeAndDoublesKeepTheirHalves) {
  run_pair("DISABLED_SwitchWriter", "DISABLED_SwitchReader");
}
TEST(AcrossTheFibre, LinesAndSubInterruptsReachThePartnersHandlers) { run_pair("DISABLED_Raiser", "DISABLED_Handler"); }

}  // namespace
