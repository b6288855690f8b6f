// The VT6421 driver against the board model in a VT3615 test board: value forms, the
// FIFO's pacing, link and version reports, registers and the channels' receivers.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg_capture.hpp"
#include "vt3615.h"
#include "vt6421.h"
#include "vt6421_svc.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtsint3615.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6421.h"

namespace {

// Checks the VT6421 driver by calling it and then looking at what reached the board model in slot
// 3. The fixture hooks an observer into the model, so each status poll, store, load and register
// access of that slot lands in a shared event list, while driver messages go to a capture object
// and exits to a hook that jumps back into the test. Tests clear these records just before the
// step they judge. Because the driver keeps its link and version state in globals, the fixture
// resets that state before every test and removes its hooks afterwards.
constexpr unsigned kSlot = 3;
// The slot number sits from bit 23 upwards: slot 3 gives 0x08000000 | 0x01800000 = 0x09800000.
constexpr uint32_t kBase = 0x08000000u | kSlot << 23;

// One access seen by the model. The kinds used below are 'S' status read, 's' store, 'l' load, 'R'
// register read and 'W' register write.
struct Event {
  unsigned channel;
  int kind;
  uint32_t word, value;
};
std::vector<Event> events;  // the first ones only: a paced transfer polls the status many times
bool saw_full;

// The full flag is noted before the size limit applies, so a FIFO that fills after 4096 events is
// still seen. It looks at channel 1 only.
void record(void*, unsigned slot, unsigned channel, int kind, uint32_t word, uint32_t value) {
  if (slot != kSlot) return;
  if (kind == 'S' && (value & VT6421_STATUS_FULL(1))) saw_full = true;
  if (events.size() < 4096) events.push_back({channel, kind, word, value});
}

// Must be filled by setjmp in a test function that is still running when the driver reaches the
// exit hook.
std::jmp_buf exit_jump;
int exit_code = -1;
// Stores the code first, since longjmp does not come back here; the test then continues at its
// setjmp, which returns 1.
[[noreturn]] void exit_hook(int code) {
  exit_code = code;
  std::longjmp(exit_jump, 1);
}

class Vt6421 : public ::testing::Test {
 protected:
  ktest::MessageCapture messages;
  void SetUp() override {
    sim_irq_disable();
    vt3615_clocks_init();
    // Lets time advance as the clock is read, which the driver's timed waits need in order to end
    // in a simulation.
    sim_clock_set_read_increment(50);
    sim_xpb_slot_set(kSlot, VT6421_BOARD_ID, VT6421_TYPE_INDEX);
    ASSERT_EQ(sim_vt6421_attach(kSlot, 0), 0);
    // Reports are made once per transition, so state left by an earlier test would swallow or add
    // messages here.
    std::memset(vt6421_connection_state, 0, sizeof vt6421_connection_state);
    std::memset(vt6421_version_state, 0, sizeof vt6421_version_state);
    messages.clear();
    events.clear();
    sim_vt6421_observe(record, nullptr);
    vt6421_svc_exit_hook = exit_hook;
  }
  void TearDown() override {
    // The observer goes first, so that detaching the board is no longer recorded.
    sim_vt6421_observe(nullptr, nullptr);
    sim_vt6421_detach(kSlot);
    sim_xpb_slot_set(kSlot, SIM_XPB_EMPTY_ID, -1);
    sim_clock_set_read_increment(0);
    vt6421_svc_exit_hook = nullptr;
    // Reset here because a test that sets it may leave early through a failed ASSERT.
    xpb_avoid_exit = 0;
  }
  // Reads the channel's memory in the model directly, so a check does not depend on the driver's
  // read functions.
  uint32_t word(uint32_t a, unsigned channel = 1) { return sim_vt6421_words(kSlot, channel)[a]; }
  std::vector<int> numbers() {
    std::vector<int> n;
    for (const ktest::CapturedMessage& m : messages.messages()) n.push_back(m.number);
    return n;
  }
  // Values stored, in order and over both channels; addresses are left out and must be checked
  // through word().
  std::vector<uint32_t> stores() {
    std::vector<uint32_t> v;
    for (const Event& e : events)
      if (e.kind == 's') v.push_back(e.value);
    return v;
  }
};

// Each row writes one value, compares the sequence of stores, then the memory, then the driver's
// own read. For 0x11223344, "le p" stores 0x3344 then 0x1122. "le s" swaps only the halves and
// keeps the high byte first within each, giving 0x33, 0x44, 0x11, 0x22. The 16-bit rows read back
// with the opposite byte-order form, which works because a single half has nothing to swap.
TEST_F(Vt6421, WriteFormsStoreTheirPartsAndEachReadGivesBackItsWrite) {
  const uint32_t at[] = {0x100};
  struct Row {
    const char* form;
    std::function<void()> write;
    std::vector<uint32_t> parts;
    std::function<bool()> reads_back;
  };
  const uint32_t v32 = 0x11223344u;
  const uint16_t v16 = 0xA1B2;
  const float fl = -3.25f;
  uint32_t flbits;
  // Copies the bit pattern without an aliasing violation. -3.25f is 0xC0500000, so "le p fl"
  // stores 0x0000, 0xC050 and "be s fl" stores 0xC0, 0x50, 0, 0.
  std::memcpy(&flbits, &fl, 4);
  const Row rows[] = {
      {"le p 32", [&] { vt6421_le_p_int_write32(kBase, 1, 1, at, &v32); }, {0x3344, 0x1122},
       [&] { uint32_t o = 0; vt6421_le_p_int_read32(kBase, 1, 1, at, &o); return o == v32; }},
      {"be p 32", [&] { vt6421_be_p_int_write32(kBase, 1, 1, at, &v32); }, {0x1122, 0x3344},
       [&] { uint32_t o = 0; vt6421_be_p_int_read32(kBase, 1, 1, at, &o); return o == v32; }},
      {"le s 32", [&] { vt6421_le_s_int_write32(kBase, 1, 1, at, &v32); }, {0x33, 0x44, 0x11, 0x22},
       [&] { uint32_t o = 0; vt6421_le_s_int_read32(kBase, 1, 1, at, &o); return o == v32; }},
      {"be s 32", [&] { vt6421_be_s_int_write32(kBase, 1, 1, at, &v32); }, {0x11, 0x22, 0x33, 0x44},
       [&] { uint32_t o = 0; vt6421_be_s_int_read32(kBase, 1, 1, at, &o); return o == v32; }},
      {"le p 16", [&] { vt6421_le_p_int_write16(kBase, 1, 1, at, &v16); }, {0xA1B2},
       [&] { uint16_t o = 0; vt6421_be_p_int_read16(kBase, 1, 1, at, &o); return o == v16; }},
      {"be p 16", [&] { vt6421_be_p_int_write16(kBase, 1, 1, at, &v16); }, {0xA1B2},
       [&] { uint16_t o = 0; vt6421_le_p_int_read16(kBase, 1, 1, at, &o); return o == v16; }},
      {"le s 16", [&] { vt6421_le_s_int_write16(kBase, 1, 1, at, &v16); }, {0xA1, 0xB2},
       [&] { uint16_t o = 0; vt6421_be_s_int_read16(kBase, 1, 1, at, &o); return o == v16; }},
      {"be s 16", [&] { vt6421_be_s_int_write16(kBase, 1, 1, at, &v16); }, {0xA1, 0xB2},
       [&] { uint16_t o = 0; vt6421_le_s_int_read16(kBase, 1, 1, at, &o); return o == v16; }},
      {"le p fl", [&] { vt6421_le_p_fl_write32(kBase, 1, 1, at, &fl); }, {flbits & 0xFFFF, flbits >> 16},
       [&] { float o = 0; vt6421_le_p_fl_read32(kBase, 1, 1, at, &o); return o == fl; }},
      {"be s fl", [&] { vt6421_be_s_fl_write32(kBase, 1, 1, at, &fl); },
       {flbits >> 24, flbits >> 16 & 0xFF, flbits >> 8 & 0xFF, flbits & 0xFF},
       [&] { float o = 0; vt6421_be_s_fl_read32(kBase, 1, 1, at, &o); return o == fl; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.form);
    // Drops the loads and polls of the previous row, so stores() sees this row's write alone.
    events.clear();
    r.write();
    EXPECT_EQ(stores(), r.parts);
    // Part k belongs at word 0x100 + k; the store list above proves the order but not the place.
    for (size_t k = 0; k < r.parts.size(); ++k) EXPECT_EQ(word(0x100 + k), r.parts[k]);
    EXPECT_TRUE(r.reads_back());
  }
}

// Two bytes go to the same word 0x200. Select 1 places 0xAB in bits 8 to 15 and select 0 places
// 0xCD in bits 0 to 7, each with its own top bit set. The word ends as 0xABCD, so the second store
// left the first lane alone.
TEST_F(Vt6421, ByteLanesOfTheWordFormAndTheByteForm) {
  const uint32_t at[] = {0x200, 0x200}, sel[] = {1, 0};
  const uint8_t v[] = {0xAB, 0xCD};
  vt6421_p_int_write8(kBase, 2, 2, at, sel, v);
  EXPECT_EQ(stores(), (std::vector<uint32_t>{0x4000AB00u, 0x800000CDu}));
  EXPECT_EQ(word(0x200, 2), 0xABCDu);
  uint8_t back[2] = {};
  vt6421_p_int_read8(kBase, 2, 2, at, sel, back);
  EXPECT_EQ(back[0], 0xAB);
  EXPECT_EQ(back[1], 0xCD);
  const uint32_t sat[] = {0x300};
  const uint8_t b = 0x5A;
  vt6421_s_int_write8(kBase, 1, 1, sat, &b);
  uint8_t sb = 0;
  vt6421_s_int_read8(kBase, 1, 1, sat, &sb);
  EXPECT_EQ(sb, 0x5A);
}

// The first transfer shows the burst: one status read, 64 stores without a poll, then the next
// status read. The second shows the pacing: 100 values of four parts are 400 stores, which at
// 20000 per second need about 20 ms of bus time, so the driver has to wait on the status.
TEST_F(Vt6421, AnEmptyFifoTakesABurstOf64ThenTheStatusPacesAndNothingIsLost) {
  sim_vt6421_drain_rate_set(kSlot, 1, 2000000);  // 2 stores per microsecond of bus time
  std::vector<uint32_t> at(100);
  std::vector<uint16_t> v(100);
  for (uint32_t i = 0; i < 100; ++i) {
    at[i] = 0x1000 + i;
    v[i] = static_cast<uint16_t>(0x5000 + i);
  }
  vt6421_be_p_int_write16(kBase, 1, 100, at.data(), v.data());
  // Events 0 to 65 are indexed below, so a shorter list must stop the test here.
  ASSERT_GE(events.size(), 66u);
  EXPECT_EQ(events[0].kind, 'S');
  for (size_t k = 1; k <= 64; ++k) EXPECT_EQ(events[k].kind, 's') << k;
  EXPECT_EQ(events[65].kind, 'S');
  // Four parts per value and a slow drain: the FIFO fills, the status paces the stores.
  sim_vt6421_drain_rate_set(kSlot, 1, 20000);  // a store per 50 us: slower than the driver's waits
  std::vector<uint32_t> v32(100);
  for (uint32_t i = 0; i < 100; ++i) v32[i] = 0x01020304u * (i + 1);
  std::vector<uint32_t> at32(100);
  // Each value takes four words, hence the step of 4; a smaller one would make neighbours
  // overwrite each other.
  for (uint32_t i = 0; i < 100; ++i) at32[i] = 0x2000 + 4 * i;
  // The first transfer may already have set it.
  saw_full = false;
  vt6421_be_s_int_write32(kBase, 1, 100, at32.data(), v32.data());
  EXPECT_TRUE(saw_full);
  std::vector<uint32_t> back(100);
  vt6421_be_s_int_read32(kBase, 1, 100, at32.data(), back.data());
  EXPECT_EQ(back, v32);
  EXPECT_EQ(sim_vt6421_counts_get(kSlot, 1).lost, 0u);
  EXPECT_EQ(vt6421_fifo_check(kBase, 1), 0);
}

// The check functions return the current state on every call but send a message only when it
// changes. Five link checks therefore leave two messages, 145 for the loss and 146 for the return.
TEST_F(Vt6421, LinkAndVersionReportsComeOncePerTransition) {
  EXPECT_EQ(vt6421_connection_check(kBase, 1), 0);  // connected from the start: silent
  sim_vt6421_link_set(kSlot, 1, 0);
  EXPECT_EQ(vt6421_connection_check(kBase, 1), 1);
  EXPECT_EQ(vt6421_connection_check(kBase, 1), 1);
  sim_vt6421_link_set(kSlot, 1, 1);
  EXPECT_EQ(vt6421_connection_check(kBase, 1), 0);
  EXPECT_EQ(vt6421_connection_check(kBase, 1), 0);
  EXPECT_EQ(numbers(), (std::vector<int>{145, 146}));

  messages.clear();
  constexpr uint32_t kStatus = 0x3000;
  vtsint_wb_receiver_struct* r = vt6421_subint_init(kBase, 2, 8, kStatus);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vt6421_ecu_version_check(kBase, 2), VT6421_ECU_NOT_AVAILABLE);
  EXPECT_EQ(vt6421_ecu_version_check(kBase, 2), VT6421_ECU_NOT_AVAILABLE);
  volatile uint32_t* slave = sim_vt6421_words(kSlot, 2);
  // Plays the slave's start: version split into low byte and the rest, features, active mark, and
  // a changed counter. The call to vtsint_wb_alive comes last, so the receiver looks at a complete
  // set.
  auto start_slave = [&](uint32_t version, uint32_t features) {
    slave[kStatus + 0] = version & 0xFF;
    slave[kStatus + 1] = version >> 8;
    slave[kStatus + 2] = features;
    slave[kStatus + VTSINT_WB_SND_ACTIVE] = 1;
    slave[kStatus + VTSINT_WB_SND_COUNTER] = slave[kStatus + VTSINT_WB_SND_COUNTER] + 1;
    vtsint_wb_alive(r);
  };
  // Major from bit 11, minor from bit 7, number from bit 3 and the letter from bit 1. The sum is
  // 0xF9A, so the slave's first two words become 0x9A and 0x0F.
  start_slave(1u << 11 | 15u << 7 | 3u << 3 | 1u << 1, 2);  // 1.15.b3, built for the board
  EXPECT_EQ(vt6421_ecu_version_check(kBase, 2), VT6421_ECU_TOO_OLD);
  EXPECT_EQ(vt6421_ecu_version_check(kBase, 2), VT6421_ECU_TOO_OLD);
  // Four checks, three messages: 148 once for the missing slave, then 147 with the version found
  // and 150 because it is below 2.0.
  EXPECT_EQ(numbers(), (std::vector<int>{148, 147, 150}));
  EXPECT_NE(messages.messages().at(1).text.find("rev. 1.15.b3 detected on ch 2."), std::string::npos);
  EXPECT_NE(messages.messages().at(2).text.find("rev. 2.0 or higher"), std::string::npos);
  // Forgets what was reported, so the 2.0.0 slave is announced like a first start.
  std::memset(vt6421_version_state, 0, sizeof vt6421_version_state);
  messages.clear();
  start_slave(2u << 11, 2);
  EXPECT_EQ(vt6421_ecu_version_check(kBase, 2), VT6421_ECU_READY);
  EXPECT_NE(messages.messages().at(0).text.find("rev. 2.0.0 detected"), std::string::npos);
  start_slave(2u << 11, 0);
  EXPECT_EQ(vt6421_ecu_version_check(kBase, 2), VT6421_ECU_WRONG_BUILD);
  // The second start has the same version but feature word 0: only the wrong build is reported,
  // and 147 does not repeat.
  EXPECT_EQ(numbers(), (std::vector<int>{147, 149}));
}

TEST_F(Vt6421, InitOnceRegistersAndRefusedRegisters) {
  // Taken as a starting value, since the check is about the one entry that init adds.
  const unsigned entries = vcm_header()->entry_count;
  vt6421_init(kBase);
  ASSERT_EQ(vcm_header()->entry_count, entries + 1);
  const vcm_module_descriptor_struct* e = vcm_module_find(VT6421_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 1u);
  EXPECT_EQ(vt6421_read_register(kBase, VT6421_REG_10, 0xFF), 0x11u);
  // Zero means no FIFO is held in reset; fifo_reset sets a channel's bit in this register.
  EXPECT_EQ(vt6421_read_register(kBase, VT6421_REG_CONTROL, ~0u), 0u);
  events.clear();
  // A repeated init must add no entry and write no register, as that would disturb a board already
  // in use.
  vt6421_init(kBase);
  EXPECT_EQ(vcm_header()->entry_count, entries + 1);
  for (const Event& ev : events) EXPECT_NE(ev.kind, 'W');

  // Register 1 ends the application even with the bus's avoid-exit mode.
  xpb_avoid_exit = 1;
  exit_code = -1;
  // setjmp returns 0 at first and the write runs; after the hook's jump it returns 1 and the write
  // is skipped.
  if (setjmp(exit_jump) == 0) vt6421_write_register(kBase, 1, 5);
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(numbers().back(), 142);
  // Numbers above 15 would reach the next slot's block: refused.
  const uint32_t next = VT6421_REGS_BASE + VT6421_REGS_STRIDE * (kSlot + 1);
  const uint32_t before = sim_reg_read32(next);
  vt6421_write_register(kBase, 16, 0xDEAD);
  EXPECT_EQ(sim_reg_read32(next), before);
  EXPECT_EQ(vt6421_read_register(kBase, 16, ~0u), 0u);
}

// The bus's own checks and marks: a refused base or a missing board returns with the bus's
// exit value under its avoid-exit mode, the slot is marked initialised in the bus's word
// (the verbose bit asks for the report), and a slot the register emulation serves is set
// up as a virtual board of the type.
TEST_F(Vt6421, InitGoesThroughTheBusChecksAndMarks) {
  // Both words belong to the bus and outlive the test, so they are put back at its end.
  const uint32_t keep_init = xpb_peripheral_init, keep_virtual = xpb_virtual_boards;
  const struct {
    const char* what;
    uint32_t base;
    int number;
  } refused[] = {{"invalid base", kBase + 4, 201}, {"no board", 0x08000000u | 6u << 23, -55}};
  xpb_avoid_exit = 1;
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    xpb_exit_val = 0;
    exit_code = -1;
    messages.clear();
    // Under avoid-exit the driver should simply return. The setjmp is there so that an unexpected
    // exit shows up as a changed exit_code instead of ending the test program.
    if (setjmp(exit_jump) == 0) vt6421_init(r.base);
    EXPECT_EQ(exit_code, -1) << "returned instead of ending the application";
    EXPECT_EQ(xpb_exit_val, 1);
    ASSERT_FALSE(numbers().empty());
    EXPECT_EQ(numbers().back(), r.number);
  }
  xpb_avoid_exit = 0;

  // Bit 31 is the verbose bit. The assignment also clears every slot's mark, so the bit for slot 3
  // checked below must come from this init.
  xpb_peripheral_init = 0x80000000u;  // verbose
  messages.clear();
  vt6421_init(kBase);
  EXPECT_EQ(xpb_peripheral_init & (1u << kSlot), 1u << kSlot);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0].text, "vt6421_init(0x30): Board initialized.");

  constexpr unsigned kVirtual = 7;
  xpb_virtual_boards = 1u << kVirtual;
  const uint16_t before = xpb_virtual_board_init[VT6421_TYPE_INDEX];
  // Cleared so that the 1 expected afterwards is the work of this init.
  xpb_virtual_board_init[VT6421_TYPE_INDEX] = 0;
  messages.clear();
  vt6421_init(0x08000000u | kVirtual << 23);
  EXPECT_EQ(xpb_virtual_board_init[VT6421_TYPE_INDEX], 1u);
  ASSERT_EQ(messages.messages().size(), 1u);
  EXPECT_EQ(messages.messages()[0].text, "vt6421_init(0x70): Board initialized as virtual.");
  xpb_virtual_board_init[VT6421_TYPE_INDEX] = before;
  xpb_virtual_boards = keep_virtual;
  xpb_peripheral_init = keep_init;
}

// Channel n appears as bit n - 1 at the interrupt controller, so channel 2 gives 2. Ending the
// interrupt must clear the pending state, the controller's input and the slave's interrupt word
// together.
TEST_F(Vt6421, TheSlavesInterruptWordRaisesTheChannelsInterruptUntilTheMasterEndsIt) {
  sim_vt6421_slave_interrupt(kSlot, 2, 1);
  EXPECT_TRUE(sim_vt6421_interrupt_pending(kSlot, 2));
  EXPECT_FALSE(sim_vt6421_interrupt_pending(kSlot, 1));
  // The word struct is needed because a function has the same name and would hide the type.
  struct sim_xpb_icu_view view;
  sim_xpb_icu_view(kSlot, &view);
  EXPECT_EQ(view.pending, 2u);  // the request input of channel 2 at the board's controller
  vt6421_end_of_int_set(kBase, 2);
  EXPECT_FALSE(sim_vt6421_interrupt_pending(kSlot, 2));
  sim_xpb_icu_view(kSlot, &view);
  EXPECT_EQ(view.pending, 0u);
  EXPECT_EQ(word(VT6421_INT_WORD, 2), 0u);
}

TEST_F(Vt6421, FifoResetKeepsTheOtherChannelAndReceiverStoresGiveUpAfter1ms) {
  // Register 3 is read and written back with interrupts off: an interrupt's change of the
  // other channel's bit cannot fall between and be lost.
  static uint32_t status_at_read;
  // Stays ~0u if the control register is never read, which makes the comparison with 0 fail.
  status_at_read = ~0u;
  // The observer is a plain function pointer, so the lambda can capture nothing; that is why
  // status_at_read is static.
  sim_vt6421_observe(
      [](void*, unsigned, unsigned, int kind, uint32_t word, uint32_t) {
        if (kind == 'R' && word == VT6421_REG_CONTROL) status_at_read = vt3615_get_interrupt_status();
      },
      nullptr);
  // Interrupts must be on beforehand, otherwise a status of 0 at the read would prove nothing. The
  // non-zero status afterwards shows that they were restored.
  sim_irq_enable();
  vt6421_fifo_reset(kBase, 1);
  EXPECT_EQ(status_at_read, 0u);
  EXPECT_NE(vt3615_get_interrupt_status(), 0u);
  sim_irq_disable();
  sim_vt6421_observe(record, nullptr);
  // Both channels are now in reset. Starting channel 1 must leave exactly channel 2's bit.
  vt6421_fifo_reset(kBase, 2);
  vt6421_fifo_start(kBase, 1);
  EXPECT_EQ(vt6421_read_register(kBase, VT6421_REG_CONTROL, ~0u), VT6421_CTRL_FIFO_RESET(2));
  vt6421_fifo_start(kBase, 2);

  sim_vt6421_drain_rate_set(kSlot, 1, 1);  // practically stuck
  // Stores directly to the board, past the driver's pacing, to fill the FIFO completely;
  // fifo_check then gives 2.
  for (uint32_t i = 0; i < VT6421_FIFO_STORES; ++i) sim_reg_write32(kBase + 4 * i, i);
  ASSERT_EQ(vt6421_fifo_check(kBase, 1), 2);
  const uint32_t drops = vt6421_sint_write_drops;
  const double t0 = vt3615_timebase_fltread();
  vt6421_sint_write_ch1(reinterpret_cast<void*>(uintptr_t{kBase}), 0x3FE8, 0, 7);
  // The store waits at least 1 ms for room, then gives up and counts one drop instead of blocking
  // its caller for good.
  EXPECT_GE(vt3615_timebase_fltread() - t0, 1e-3);
  EXPECT_EQ(vt6421_sint_write_drops, drops + 1);
}

TEST_F(Vt6421, FpgaKindTakesSetBitsAndWritesThemBackMasterSlaveKindTogglesOtherKindsAreNull) {
  // Channel 2's words start 0x4000 words above channel 1's, so OR-ing 0x4000 reaches them from the
  // board base. The observer still reports the word number within the channel.
  vtsint_receiver_struct* r = vtsint_define_int_receiver_function(
      16, VT6421_FPGA_FLAGS | 0x4000, VT6421_FPGA_ACK | 0x4000, VT6421_INT_WORD | 0x4000, reinterpret_cast<void*>(uintptr_t{kBase}), 16,
      vt6421_sint_write_ch2, vt6421_sint_read, VTSINT_MODE_CLEAR, VTSINT_ACK_FPGA);
  ASSERT_NE(r, nullptr);
  sim_vt6421_fpga_set(kSlot, 2, 0, 0x0005);
  // A bit the FPGA sets between the read and the write-back stays set.
  sim_vt6421_observe(
      [](void*, unsigned, unsigned channel, int kind, uint32_t word, uint32_t value) {
        // Runs once the load has taken its value, so 0x0100 arrives too late to be part of this
        // acknowledge.
        if (channel == 2 && kind == 'l' && word == VT6421_FPGA_FLAGS) sim_vt6421_fpga_set(kSlot, 2, 0, 0x0100);
        events.push_back({channel, kind, word, value});
      },
      nullptr);
  events.clear();
  vtsint_acknowledge(r);
  std::vector<Event> writes;
  for (const Event& e : events)
    if (e.kind == 's') writes.push_back(e);
  // Order matters: first the acknowledge word, then the flags. Writing a 1 clears that flag, so
  // writing back the 0x0005 that was read clears bits 0 and 2 and leaves the late 0x0100 pending.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].word, VT6421_FPGA_ACK);
  EXPECT_EQ(writes[0].value, 0xFFFFu);
  EXPECT_EQ(writes[1].word, VT6421_FPGA_FLAGS);
  EXPECT_EQ(writes[1].value, 0x0005u);
  // Decode hands out the taken bits from the lowest up, 0 then 2, and -1 when none is left.
  EXPECT_EQ(vtsint_decode(r), 0);
  EXPECT_EQ(vtsint_decode(r), 2);
  EXPECT_EQ(vtsint_decode(r), -1);
  // Ends the injection of 0x0100, so the next acknowledge can empty the flag word.
  sim_vt6421_observe(record, nullptr);
  EXPECT_EQ(word(VT6421_FPGA_FLAGS, 2), 0x0100u);
  vtsint_acknowledge(r);
  EXPECT_EQ(vtsint_decode(r), 8);
  EXPECT_EQ(word(VT6421_FPGA_FLAGS, 2), 0u);

  EXPECT_EQ(vtsint_define_int_receiver_function(16, 0, 1, 2, nullptr, 16, vt6421_sint_write_ch1, vt6421_sint_read,
                                                VTSINT_MODE_CLEAR, 2),
            nullptr);
  // 128 sub-interrupts at 16 per word take 8 words, so the flags fill 0x3FE0 to 0x3FE7 and the
  // acknowledge words start right behind at 0x3FE8.
  vtsint_receiver_struct* bb = vt6421_subint_bb_init(kBase, 1, 128, 0x3FE0, 0x3FE8, 0x3FFE, 16);
  ASSERT_NE(bb, nullptr);
  EXPECT_EQ(bb->flag_base, 0x3FE0u);
  volatile uint32_t* slave = sim_vt6421_words(kSlot, 1);
  // In this kind a change of the bit is the request, not its level. Word 1, bit 3 is 1 * 16 + 3 =
  // 19, and the master answers by making its acknowledge bit equal.
  slave[0x3FE0 + 1] = slave[0x3FE0 + 1] ^ 0x8;  // the slave toggles sub-interrupt 19
  vtsint_acknowledge(bb);
  EXPECT_EQ(vtsint_decode(bb), 19);
  EXPECT_EQ(word(0x3FE8 + 1), 0x8u);
}

}  // namespace
