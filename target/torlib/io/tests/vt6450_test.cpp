// The VT6450 driver against the board model in its slot: the start-up with the firmware
// handshake on the stepped clock, the revision check, the firmware record in the scan's
// registry entries, the control bits and the PLL search. Start-ups that end the
// application run in fresh board processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vt6450.h"
#include "vtlin_vt6450.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbscan.h"
#include "xpb_slots.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6450.h"

namespace {

constexpr unsigned kSlot = 5, kOther = 6;
constexpr uint32_t kPcb1 = VT6450_ID | 1u << 9 | 1u << 1;  // PCB version 1, subversion 1
// The PCB version is shifted to bit 9 and the subversion to bit 1, so this id carries 0x402 on top
// of the board id. The start-up test reads the two fields back as 2 and 1.
constexpr uint32_t kPcb2 = VT6450_ID | 2u << 9 | 1u << 1;

sim_vt6450_firmware firmware(uint32_t version, uint32_t burn_count) {
  return {version, burn_count, 0, nullptr, nullptr};
}

uint32_t base_of(unsigned slot) { return xpb_fast_form_base(slot); }

// Follows the sibling links through vcm_entry_at and gives the first child with this id, or null
// when there is none. The parent itself must not be null.
vcm_module_descriptor_struct* child_of(const vcm_module_descriptor_struct* p, int32_t id) {
  for (auto* e = vcm_entry_at(p->first_child); e; e = vcm_entry_at(e->next_sibling))
    if (e->id == id) return e;
  return nullptr;
}

// The registry as the bus scan leaves it: 4096, its child 4097, and the board's entries.
vcm_module_descriptor_struct* scan_parent() {
  // Looked up before it is registered, so several plug calls in one process hang their boards
  // under the same two entries.
  vcm_module_descriptor_struct* root = vcm_module_find(4096, nullptr);
  if (!root) root = vcm_module_register(4096, nullptr, "IO boards", 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
  vcm_module_descriptor_struct* scanner = child_of(root, XPB_SCANNER_VCM_ID);
  if (!scanner) scanner = vcm_module_register(XPB_SCANNER_VCM_ID, root, "scan", 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
  return scanner;
}

// At file scope because its address is handed to the scan as a 32-bit number and must outlive the
// call.
int32_t slot_list[32];

// The order matters: the slot gets its id and the model its firmware before the scanner is
// refreshed and the base table built from what is plugged. With scan set, the board also gets its
// registry entries, without which record_of finds nothing. Slot 5 is passed as 5 * 16 = 0x50, the
// number the start-up errors print.
void plug(unsigned slot, uint32_t id, const sim_vt6450_firmware& fw, bool scan) {
  sim_xpb_slot_set(slot, id, XPB_VT6450);
  sim_xpb_vt6450_set(slot, &fw);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  if (scan)
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(scan_parent())));
}

// Boards share the scan entry's id, so the search goes on from each hit until the user word
// matches the base. Null means either no entry for this base or an entry without a firmware child.
volatile uint32_t* record_of(uint32_t base) {
  for (auto* e = vcm_module_find(VT6450_SCAN_VCM_ID, nullptr); e; e = vcm_module_find(VT6450_SCAN_VCM_ID, e))
    if (e->user_word == base) {
      auto* fw = child_of(e, VT6450_FW_VCM_ID);
      return fw ? static_cast<volatile uint32_t*>(vcm_memory_ptr_get(fw)) : nullptr;
    }
  return nullptr;
}

class Vt6450 : public ::testing::Test {
 protected:
  // Booted once for the whole suite; only the slots are emptied before each test, so every test
  // plugs the board it needs.
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override { xpb_test_empty_slots(); }
};

TEST_F(Vt6450, StartsTheFirmwareAndRecordsIt) {
  plug(kSlot, kPcb2, firmware(0x0B00, 17), true);
  const uint32_t base = base_of(kSlot);
  vt6450_init(base);
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_TRUE(xpb_peripheral_init >> kSlot & 1u);
  // Running, interrupt select 0, no reset on I/O error, transceiver held, boot from flash.
  EXPECT_EQ(sim_xpb_vt6450_control(kSlot),
            VT6450_CTRL_RUN | VT6450_CTRL_NO_RESET_ON_IOERR | VT6450_CTRL_HOLD_TRANSCEIVER);
  // The version cell is 0 again after a good start, so 0x0B00 can no longer be read here. What
  // remains of it is its lowest bit in the firmware record: 0x0B00 & 1 = 0.
  EXPECT_EQ(vt6450_firmware_version_get(base), 0u);  // reset after the read
  EXPECT_EQ(vt6450_firmware_burncount_get(base), 17u);
  EXPECT_EQ(vt6450_uart_quartz_frequency_get(base), VT6450_QUARTZ);
  EXPECT_EQ(vt6450_pcbversion_get(base), 2u);
  EXPECT_EQ(vt6450_subversion_get(base), 1u);
  EXPECT_EQ(vt6450_boardid_get(base), 0xED03u);
  const vcm_module_descriptor_struct* e = vcm_module_find(VT6450_VCM_ID, nullptr);
  while (e && e->user_word != base) e = vcm_module_find(VT6450_VCM_ID, e);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "VT6450 LIN Interface");
  EXPECT_EQ(vcm_module_status_get(e), 1u);
  volatile uint32_t* rec = record_of(base);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec[0], 0u);  // version & 1
  EXPECT_EQ(rec[1], base);
  EXPECT_EQ(rec[2], 17u);
  EXPECT_EQ(rec[3], 0x0106000Fu);
  EXPECT_EQ(rec[4], 0u);

  // Initialised already: nothing is touched again.
  sim_xpb_vt6450_dpmem(kSlot)[VT6450_DP_BURNCOUNT] = 99;
  // The getter reads the dual-port memory, so the 99 just put there replaces the 17 of the first
  // start. It has to survive this call, which finds the slot's bit set in xpb_peripheral_init.
  vt6450_init(base);
  EXPECT_EQ(vt6450_firmware_burncount_get(base), 99u);
}

TEST_F(Vt6450, TheFirmwareRecordNeedsTheWholeChain) {
  // The scan's entry of another board, and this board without an entry of its own.
  plug(kOther, kPcb1, firmware(0x0B01, 3), true);
  volatile uint32_t* other = record_of(base_of(kOther));
  ASSERT_NE(other, nullptr);
  // All five words get the pattern, so a stray write to any word of the wrong board's record
  // shows.
  for (int i = 0; i < 5; ++i) other[i] = 0xA5A5A5A5u;
  vt6450_vcm_firmware_register(base_of(kSlot), 0x0B01, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(other[i], 0xA5A5A5A5u) << i;
  vt6450_vcm_firmware_register(base_of(kOther), 0x0B01, 3);
  // 0x0B01 & 1 = 1, the odd counterpart to the 0 that 0x0B00 records.
  EXPECT_EQ(other[0], 1u);
  EXPECT_EQ(other[2], 3u);
}

TEST_F(Vt6450, TheMemoryDecodesFifteenAddressBitsAndSignalsItsInterruptCells) {
  plug(kSlot, kPcb2, firmware(0, 0), false);
  const uint32_t base = base_of(kSlot);
  // With fifteen address bits, offsets a multiple of 0x8000 apart are one cell. The value written
  // at the handshake offset therefore comes back from offset 0.
  vt6450_dpmem_write(base, VT6450_DP_HANDSHAKE, 0xAAAA);
  EXPECT_EQ(vt6450_dpmem_read(base, 0), 0xAAAAu);
  // Base offset and index are added: 0x100 + 3 is cell 0x103.
  vt6450_mcom_write(base, 0x100, 3, 77);
  EXPECT_EQ(sim_xpb_vt6450_dpmem(kSlot)[0x103], 77u);
  EXPECT_EQ(vt6450_mcom_read(base, 0x100, 3), 77u);
  vt6450_dpmem_interrupt_trigger(base, 1);
  vt6450_dpmem_interrupt_clear(base);
  EXPECT_EQ(sim_xpb_vt6450_triggers(kSlot), 1u);
  EXPECT_EQ(sim_xpb_vt6450_acks(kSlot), 1u);
  vt6450_xpb_bus_write(base, 9, 0x1234);
  EXPECT_EQ(vt6450_xpb_bus_read(base, 9), 0x1234u);
  EXPECT_EQ(sim_xpb_vt6450_dpmem(kSlot)[9], 0x1234u) << "the ports reach the dual-port memory";

  struct Bit {
    void (*set)(uint32_t);
    void (*clear)(uint32_t);
    uint32_t bit;
  };
  // The first function of each pair sets the bit, whatever its name says: disabling the reset on
  // I/O error sets VT6450_CTRL_NO_RESET_ON_IOERR, and enabling it clears that bit.
  for (const Bit& b : {Bit{vt6450_run, vt6450_reset, VT6450_CTRL_RUN},
                       Bit{vt6450_reset_on_ioerr_disable, vt6450_reset_on_ioerr_enable, VT6450_CTRL_NO_RESET_ON_IOERR},
                       Bit{vt6450_hold_transceiver_on_reset_enable, vt6450_hold_transceiver_on_reset_disable,
                           VT6450_CTRL_HOLD_TRANSCEIVER},
                       Bit{vt6450_boot_from_dpmem, vt6450_boot_from_flash, VT6450_CTRL_BOOT_DPMEM}}) {
    // The interrupt select of 5 shares the control word with the bits, so the exact comparisons
    // show that setting and clearing leave it alone. They would fail after vt6450_init, which
    // leaves three control bits set.
    vt6450_intsel_set(base, 5);
    b.set(base);
    EXPECT_EQ(sim_xpb_vt6450_control(kSlot), 5u | b.bit);
    b.clear(base);
    EXPECT_EQ(sim_xpb_vt6450_control(kSlot), 5u);
  }
  // Bit 0 of the version register has the inverse sense: disabling sets it, enabling clears it.
  vt6450_xpbplusplus_disable(base);
  EXPECT_EQ(sim_reg_read32(xpb_slot_form_base(kSlot) + VT6450_REG_VERSION) & 1u, 1u);
  vt6450_xpbplusplus_enable(base);
  EXPECT_EQ(sim_reg_read32(xpb_slot_form_base(kSlot) + VT6450_REG_VERSION) & 1u, 0u);
}

TEST_F(Vt6450, PllSearchFindsTheClosestAllowedPair) {
  struct Case {
    uint32_t id;
    float target;
    int result;
    float achieved;
    int multiplier, divider;
  };
  // The achieved rate is an input clock times multiplier over divider. The PCB 2 rows fit 15 MHz:
  // 15 MHz * 43 / 35 = 18428571.4 Hz. The PCB 1 rows fit 14.31818 MHz: times 95 / 34 that is about
  // 40006680 Hz. Result 0 does not promise a close match, as 140 MHz yields 129 MHz.
  const Case cases[] = {
      {kPcb2, 18432000.0f, 0, 18428572.0f, 43, 35},  {kPcb2, 24000000.0f, 0, 24000000.0f, 8, 5},
      {kPcb2, 120000000.0f, 0, 120000000.0f, 32, 4}, {kPcb2, 140000000.0f, 0, 129000000.0f, 43, 5},
      {kPcb1, 40000000.0f, 0, 40006680.0f, 95, 34},  {kPcb1, 18432000.0f, 0, 18440080.0f, 85, 66},
      {kPcb2, 1000000.0f, 1, -1.0f, 0xEE, 255},      {kPcb1, 100000.0f, 1, -1.0f, 0xEE, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << std::dec << " " << c.target);
    // The same slot is started once per case with changing PCB versions. With its bit still set,
    // vt6450_init would return without touching the new board.
    xpb_peripheral_init = 0;
    plug(kSlot, c.id, firmware(0x0B00, 0), false);
    vt6450_init(base_of(kSlot));
    float achieved = -1.0f;
    // Start values that show what a failed search writes: the rate and multiplier keep -1 and
    // 0xEE, but the divider becomes 255.
    uint8_t multiplier = 0xEE, divider = 0;
    EXPECT_EQ(vt6450_pll_calc(base_of(kSlot), c.target, &achieved, &multiplier, &divider), c.result);
    // Exact equality works because the table holds float results: just above 2^24 a float steps by
    // 2, so 18428571.4 becomes 18428572.
    EXPECT_EQ(achieved, c.achieved);
    EXPECT_EQ(multiplier, c.multiplier);
    EXPECT_EQ(divider, c.divider);
  }
}

std::vector<std::vector<uint8_t>> frames;
void on_frame(void*, void* reply) {
  // Copied, so the checks after the update do not depend on the reply buffer. The data starts at
  // byte 16, which leaves room for the eight bytes a LIN frame can carry.
  const auto* r = static_cast<const uint8_t*>(reply);
  frames.emplace_back(r, r + 24);
}

TEST_F(Vt6450, ABoardOfTheBusDescriptionGetsItsFirmwareAndLinBus) {
  const std::string bus = "/tmp/zpr-vt6450-" + std::to_string(getpid()) + ".bus";
  std::FILE* f = std::fopen(bus.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("channel 1 baud 9600 slot_us 5000\nframe 1 0x3C master ok 10 20 30\nschedule 1 0x3C\n", f);
  std::fclose(f);
  // A comma-separated list of slot and bus file. The entry for slot 3, where no board is plugged,
  // must not keep slot 5 from getting its own.
  setenv("ZPR_SIM_VT6450_BUS", ("3:/nowhere," + std::to_string(kSlot) + ":" + bus).c_str(), 1);
  sim_xpb_slot_set(kSlot, VT6450_ID, XPB_VT6450);
  // Takes the place of sim_xpb_vt6450_set: the firmware that answers vt6450_init below comes from
  // this call, so the variable has to be set before it.
  sim_xpb_vt6450_start();
  unsetenv("ZPR_SIM_VT6450_BUS");
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  const uint32_t base = base_of(kSlot);
  vt6450_init(base);
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(vt6450_firmware_burncount_get(base), 1u);

  vtlin_board_struct* board = vtlin_vt6450_board_new(base, "LIN");
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(vtlin_board_index_ptr_get(static_cast<int32_t>(kSlot)), board);
  frames.clear();
  os_signal_connect(board->channel_signals[VTLIN_SIG_FRAME_RX][1], nullptr, on_frame);
  sim_clock_advance(12000000);  // 12 ms: two frame slots
  EXPECT_EQ(vtlin_board_update(board), 0);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0][0], 1u);     // channel
  EXPECT_EQ(frames[0][1], 0x3Cu);  // id
  EXPECT_EQ(frames[0][2], 0x3Cu);  // protected id of 0x3C: both parity bits 0
  EXPECT_EQ(frames[0][3], 3u);
  EXPECT_EQ(std::vector<uint8_t>(frames[0].begin() + 16, frames[0].begin() + 19),
            (std::vector<uint8_t>{0x10, 0x20, 0x30}));
  // The single update before this one delivered both frames and left nothing behind.
  EXPECT_EQ(vtlin_board_update(board), VTLIN_NO_DATA);
  vtlin_board_cleanup();
  std::remove(bus.c_str());
  std::remove((bus + ".trace").c_str());
}

// ---- start-ups that end the application ------------------------------------------------------

void print_board_time() { std::fprintf(stderr, "board time %.6f\n", ts_time_read()); }

// Skipped in a normal run because of its name prefix; the test below starts it in a fresh process.
// VT6450_VERSION must be set, since its value goes to strtoul unchecked.
TEST(Vt6450Start, DISABLED_Child) {
  ktest_boot();
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  const uint32_t version = static_cast<uint32_t>(std::strtoul(std::getenv("VT6450_VERSION"), nullptr, 0));
  plug(kSlot, kPcb2, firmware(version, 1), false);
  sim_clock_set_read_increment(1000);  // each clock read 1 us: the firmware wait ends
  // A failing vt6450_init ends the process inside the call, so the end time can only be printed by
  // an exit handler.
  std::atexit(print_board_time);
  const double start = ts_time_read();
  std::fprintf(stderr, "start %.6f\n", start);
  vt6450_init(base_of(kSlot));
  std::fprintf(stderr, "initialised\n");
}

// The accepted range begins exactly at 0x0B00: 0x0AFF is still refused. With version 0 the
// firmware never reports, and the start-up ends in the time-out instead of the revision error.
TEST(Vt6450Start, RevisionAndSilenceEndTheStartUp) {
  struct Case {
    const char* version;
    int exit_code;
    std::vector<std::string> lines;
  };
  const std::string rev = "error (5, 103): vt6450_init(0x50): Firmware rev. 1.6.0 or higher required.";
  const std::string refer = "error (5, 103): Refer to <VANTOR_ROOT>\\Vt6450\\Firmware\\VT3615_VT6450_FW1_6_x_Prg.txt.";
  const Case cases[] = {
      {"0x0B00", 0, {"initialised"}},
      {"0x0B07", 0, {"initialised"}},
      {"0x0AF8", 1, {rev, refer}},
      {"0x0AFF", 1, {rev, refer}},
      {"0", 1, {"error (5, 102): vt6450_init(0x50): Board Timeout!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    setenv("VT6450_VERSION", c.version, 1);
    ktest::ChildResult r = ktest::run_disabled_test("Vt6450Start.DISABLED_Child");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const auto& line : c.lines) EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    if (std::string(c.version) == "0") {
      // The time-out came after 1.0 s of board time, not before and not much later.
      double start = -1, end = -1;
      const size_t a = r.err.find("start "), b = r.err.find("board time ");
      ASSERT_NE(a, std::string::npos) << r.err;
      ASSERT_NE(b, std::string::npos) << r.err;
      std::sscanf(r.err.c_str() + a, "start %lf", &start);
      std::sscanf(r.err.c_str() + b, "board time %lf", &end);
      EXPECT_GT(end - start, 1.0) << r.err;
      EXPECT_LT(end - start, 1.1) << r.err;
    }
  }
  unsetenv("VT6450_VERSION");
}

}  // namespace
