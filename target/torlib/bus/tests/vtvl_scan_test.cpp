// The link scanner across a fibre: board A (port 1, processor 0) and board B (port 2,
// processor 1) run this executable again, each one disabled case, on stepped clocks that
// only the cases move, and pace each other through channel 15 (word 0 the meeting count,
// word 1 the number of handshake calls made so far). The handshake completes on both
// sides whichever side starts first and each side names the other; a partner that is not
// the one expected, or whose record does not add up, is never accepted. The background
// scan keeps a link while the partner's alive word moves or the partner holds it, loses
// it after the alive time-out of board time, and synchronises it again.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "init3626.h"
#include "ktest_boot.h"
#include "link_meet.hpp"
#include "link_pair.hpp"
#include "msg_capture.hpp"
#include "vtvcm.h"
#include "vtvl3626.h"
#include "zpr_sim.h"
#include "zpr_sim_link.h"

namespace {

constexpr unsigned kPortA = 1, kPortB = 2;
constexpr uint32_t kSerialA = 5001, kSerialB = 5002;
constexpr uint32_t kMeetWord = 0, kCallsWord = 1;

bool is_a() { return std::getenv("ZPR_LINK1") != nullptr; }
unsigned port() { return is_a() ? kPortA : kPortB; }
int own_cpu() { return is_a() ? 0 : 1; }

using linkpair::within;
bool meet() { return linkpair::meet(port(), kMeetWord); }

void boot_linked() {
  ktest_boot();
  *vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER) = is_a() ? kSerialA : kSerialB;
  vt3626_debug = uint16_t(vt3626_debug | 1u);
  ASSERT_TRUE(sim_link_connected(port()));
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_TRUE(within([] { return vt3626_vl_opto_signal_detect(port()) == 1; }));
  atVlPort[port()].mode = VTVL_PORT_PHYSICAL;
  vtvl_synchronized_init(2, own_cpu());
  ASSERT_TRUE(meet());
}

// ---- the handshake -----------------------------------------------------------------------

struct HandshakeCase {
  const char* name;
  int a_first, b_first;             // calls one side makes before the other side's first call
  bool lockstep;                    // each call waits until the partner has made as many
  int a_expect_cpu, a_expect_port;  // what A accepts (-1: anyone)
  bool b_bad_checksum;              // B only publishes a request whose checksum is off
  bool complete;
};

const HandshakeCase kHandshakes[] = {
    {"A first", 5, 0, false, -1, VTVL_ANY, false, true},
    {"B first", 0, 5, false, -1, VTVL_ANY, false, true},
    {"lockstep", 0, 0, true, -1, VTVL_ANY, false, true},
    {"free running", 0, 0, false, -1, VTVL_ANY, false, true},
    {"A expects processor 1 at the port B uses", 0, 0, false, 1, int(kPortB), false, true},
    {"A expects another port of processor 1", 0, 0, false, 1, 0, false, false},
    {"A expects another processor", 0, 0, false, 3, int(kPortB), false, false},
    {"B's record does not add up", 0, 0, true, -1, VTVL_ANY, true, false},
};
constexpr int kCallLimit = 300;

const HandshakeCase& handshake_case() { return kHandshakes[std::stoi(std::getenv("ZPR_SCAN_CASE"))]; }

uint32_t partner_calls() { return vt3626_vl_read32(port(), 15, kCallsWord); }

TEST(Launched, DISABLED_Handshake) {
  boot_linked();
  const HandshakeCase& c = handshake_case();
  const int wait_for = is_a() ? c.b_first : c.a_first;
  ASSERT_TRUE(within([&] { return partner_calls() >= uint32_t(wait_for); }));
  volatile vtvl_partner_struct out = {77, 77, 77, 77};
  int done_at = -1;
  for (int call = 1; call <= kCallLimit && done_at < 0; call++) {
    if (c.lockstep) {
      ASSERT_TRUE(within([&] { return partner_calls() + 1 >= uint32_t(call); }));
    }
    int r;
    if (!is_a() && c.b_bad_checksum) {
      const uint32_t a = 0, cpu = 1, serial = kSerialB, p = kPortB;
      vt3626_vl_write32(port(), 8, a + VTVL_WORD_CPU, cpu);
      vt3626_vl_write32(port(), 8, a + VTVL_WORD_SERIAL, serial);
      vt3626_vl_write32(port(), 8, a + VTVL_WORD_PORT, p);
      vt3626_vl_write32(port(), 8, a + VTVL_WORD_RESERVED, 0);
      vt3626_vl_write32(port(), 8, a + VTVL_WORD_CHECKSUM, ~(cpu + serial + p) + 1);
      vt3626_vl_write32(port(), 8, a + VTVL_WORD_KEYWORD, VTVL_KEY_SYNC_REQUEST);
      r = 0;
    } else if (is_a()) {
      r = vtvl_synchronized_specific(port(), &out, 0, c.a_expect_cpu, c.a_expect_port);
    } else {
      r = vt3626_vl_synchronized(port(), &out);
    }
    if (r == 1) done_at = call;
    vt3626_vl_write32(port(), 15, kCallsWord, uint32_t(call));
    if (!c.lockstep) std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // The partner may still need our record after we completed: keep calling is not needed,
  // since a completed side's record stays cleared and its confirmation is what the partner
  // waits for; just wait until both are done.
  vt3626_vl_write32(port(), 15, kCallsWord, uint32_t(kCallLimit));
  std::printf("result %d cpu %d port %d serial %u\n", done_at > 0, out.cpu, out.port, out.serial);
  if (done_at > 0) {
    EXPECT_EQ(kw1recieved[port()], 0);
    EXPECT_EQ(out.cpu, is_a() ? 1 : 0);
    EXPECT_EQ(out.port, int(is_a() ? kPortB : kPortA));
    EXPECT_EQ(out.serial, is_a() ? kSerialB : kSerialA);
  } else if (is_a()) {
    EXPECT_EQ(out.cpu, 77) << "a partner that was not accepted leaves the record alone";
  }
  ASSERT_TRUE(within([] { return partner_calls() >= uint32_t(kCallLimit); }));
}

TEST(AcrossTheFibre, HandshakeInEveryInterleaving) {
  for (size_t i = 0; i < std::size(kHandshakes); i++) {
    const HandshakeCase& c = kHandshakes[i];
    SCOPED_TRACE(c.name);
    linkpair::Pair pair(kPortA, kPortB);
    ASSERT_TRUE(pair.start("DISABLED_Handshake", "DISABLED_Handshake",
                           {"ZPR_CLOCK=stepped", "ZPR_SCAN_CASE=" + std::to_string(i)}));
    pair.wait_both();
    EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
    EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
    EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
    EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
    const std::string a_done = c.complete ? "result 1" : "result 0";
    EXPECT_NE(pair.a().out.find(a_done), std::string::npos) << pair.a().out;
    if (!c.b_bad_checksum) { EXPECT_NE(pair.b().out.find(a_done), std::string::npos) << pair.b().out; }
  }
}

// ---- background supervision --------------------------------------------------------------

constexpr double kPassSeconds = 0.01;

void pass(bool advance = true) {
  if (advance) sim_clock_advance(uint64_t(kPassSeconds * double(sim_tsc_hz())));
  vt3626_vl_background_scan();
}

int state() { return vt3626_vl_svc_ptr->state[port()]; }

// A pass on each side, then both compare, until both are synchronised.
void synchronise_both() {
  for (int i = 0; i < 400; i++) {
    pass();
    uint32_t mine = state() == 1;
    vt3626_vl_write32(port(), 15, 2, mine);
    ASSERT_TRUE(meet());
    const bool both = mine && vt3626_vl_read32(port(), 15, 2) == 1;
    ASSERT_TRUE(meet());  // both have read the other's flag before either writes it again
    if (both) return;
  }
  FAIL() << "no synchronisation";
}

TEST(Launched, DISABLED_Supervision) {
  boot_linked();
  ASSERT_NE(vt3626_vl_scanner_init(4376), nullptr);
  vtvl_scanner_struct* s = vt3626_vl_svc_ptr;
  EXPECT_FLOAT_EQ(s->alive_timeout, 0.1f);
  s->mode[port()] = VTVL_SCAN_FALLBACK | VTVL_SCAN_WATCH;
  s->expected_port[port()] = VTVL_ANY;
  ktest::MessageCapture messages;
  const std::string lost =
      "vl_bg_scan(): CPU_" + std::to_string(own_cpu()) + "-VL_" + std::to_string(port()) + " lost synchronization";

  synchronise_both();
  ASSERT_EQ(state(), 1);
  EXPECT_EQ(vt3626_vl_initialized(port()), 1);
  EXPECT_EQ(s->host[port()].cpu, 1 - own_cpu());
  EXPECT_EQ(s->host[port()].serial, is_a() ? kSerialB : kSerialA);
  vcm_module_descriptor_struct* entry = vcm_module_find(VTVL_SCANNER_VCM_ID, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->user_word, 1u);
  EXPECT_EQ(vcm_memory_ptr_get(entry), (void*)s->host);

  // Both alive: 0.3 s of board time on each side without a loss.
  for (int i = 0; i < 30; i++) {
    pass();
    ASSERT_TRUE(meet());
  }
  EXPECT_EQ(state(), 1);

  // B freezes; A loses the link once 0.1 s of its board time has passed without a change.
  if (is_a()) {
    ASSERT_TRUE(meet());  // B's last pass is done
    pass();               // sees B's last alive value
    int passes = 0;
    while (state() == 1 && passes < 100) {
      pass();
      passes++;
    }
    EXPECT_GE(passes, 10);
    EXPECT_LE(passes, 12);
    EXPECT_TRUE(messages.contains(MSG_CLASS_INFO, 5, 0, lost));
    EXPECT_EQ(vt3626_vl_initialized(port()), 0);
  } else {
    ASSERT_TRUE(meet());
  }
  ASSERT_TRUE(meet());  // A is done waiting

  // Both scan again: B times A out in turn, and the link comes back on both sides.
  synchronise_both();
  EXPECT_EQ(state(), 1);
  EXPECT_EQ(s->host[port()].cpu, 1 - own_cpu());

  // B enters a held phase (as its exit handler does) and then only waits: A keeps the link.
  if (!is_a()) {
    s->hold = 1;
    for (int i = 0; i < 3; i++) pass();
    s->hold = 0;
    ASSERT_TRUE(meet());
    ASSERT_TRUE(meet());
  } else {
    ASSERT_TRUE(meet());
    for (int i = 0; i < 50; i++) pass();
    EXPECT_EQ(state(), 1) << "a held partner is never timed out";
    ASSERT_TRUE(meet());
  }
}

TEST(AcrossTheFibre, SupervisionLosesAFrozenPartnerKeepsAHeldOneAndResynchronises) {
  linkpair::Pair pair(kPortA, kPortB);
  ASSERT_TRUE(pair.start("DISABLED_Supervision", "DISABLED_Supervision", {"ZPR_CLOCK=stepped"}));
  pair.wait_both();
  EXPECT_EQ(pair.a().exit_code, 0) << pair.a().out;
  EXPECT_EQ(pair.b().exit_code, 0) << pair.b().out;
  EXPECT_NE(pair.a().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.a().out;
  EXPECT_NE(pair.b().out.find("[  PASSED  ] 1 test"), std::string::npos) << pair.b().out;
}

// ---- one board -----------------------------------------------------------------------------

TEST(Scanner, PatternGeneratorAndPortsWithoutAPartner) {
  ktest_boot();
  vtvl_srand(42);
  uint32_t x = 42, y = (42u * 0x9EF4u) % 0x7FFFFF07u;
  for (int i = 0; i < 1000; i++) {
    x = (x * 0x9C4Eu) % 0x7FFFFFABu;
    y = (y * 0x9EF4u) % 0x7FFFFF07u;
    ASSERT_EQ(vtvl_rand(), (x + y) % 0x7FFFFFABu) << i;
  }
  ASSERT_EQ(vt3626_vl_init(), 1);
  ASSERT_NE(vt3626_vl_scanner_init(4376), nullptr);
  vtvl_scanner_struct* s = vt3626_vl_svc_ptr;
  EXPECT_EQ(vt3626_vl_scanner_init(4376), vcm_module_find(VTVL_SCANNER_VCM_ID, nullptr)) << "found, not again";
  EXPECT_EQ(vt3626_vl_svc_ptr, s);
  // A port identified by a scan alone is not initialised, and the state goes with the signal.
  s->state[0] = -1;
  EXPECT_EQ(vt3626_vl_initialized(0), 0);
  s->host[0].cpu = 3;
  uint32_t passes = *vt3626_cfg_word(0x250);
  vt3626_vl_background_scan();
  EXPECT_EQ(*vt3626_cfg_word(0x250), passes + 1);
  EXPECT_EQ(s->state[0], 0);
  EXPECT_EQ(s->host[0].cpu, -1);
  EXPECT_EQ(s->host[0].port, 127);
  for (unsigned p = 0; p < 4; p++) EXPECT_EQ(s->mode[p], VTVL_SCAN_ONLY);
  volatile vtvl_partner_struct out = {1, 2, 3, 4};
  EXPECT_EQ(vt3626_vl_scan(0, &out), 0);
  EXPECT_EQ(out.port, 127);
}

}  // namespace
