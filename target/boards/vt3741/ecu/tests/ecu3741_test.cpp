// The ECU interface module in slot 3, its ECU side scripted through the module's words:
// connection reports and the host's flag, the version table, set-up once per slot, data
// words, sub-interrupts both ways. The attached units behind it: vtrxcu3741_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "can3741.h"
#include "can3741_msg.h"
#include "ecu3741.h"
#include "rtk3741_fam.h"
#include "rtk3741_svc.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtsint.h"
#include "vtsint_wb.h"
#include "zpr_sim.h"
#include "zpr_sim_ecu3741.h"
#include "zpr_vt3741_abi.h"

namespace {

// -1 stands for "no exit asked for"; tests put it back before provoking another one.
int exited = -1;
// Keeps the first status only and returns, so the code after a vt3741_exit call really runs in
// these tests.
void take_exit(int status) {
  if (exited < 0) exited = status;
}

// Copies the log and cuts the vector to the number of entries returned. Reading does not empty the
// log, so tests clear it themselves where they count messages.
std::vector<can3741_msg> messages() {
  std::vector<can3741_msg> v(CAN3741_MSG_LOG);
  v.resize(can3741_msg_log(v.data(), CAN3741_MSG_LOG));
  return v;
}

class Ecu : public ::testing::Test {
 protected:
  // kLine is the interrupt line the module in slot 3 is expected to get; SubInterruptsBothWays
  // checks it against the descriptor table.
  static constexpr unsigned kSlot = 3, kLine = 6;
  void SetUp() override {
    exited = -1;
    vt3741_exit = take_exit;
    sim_clock_set_read_increment(2000);
    vt3741_init_module_address();
    vt3741_init_int_descriptor();
    address = vt3741_slot_module_address(kSlot);
    ASSERT_EQ(sim_ecu3741_set(kSlot), 0);
    // The set-up flags and states are static and outlive a test, so without this a later test's
    // set-up would return at once.
    ecu_tp1_slot_forget(address);
    can3741_msg_log_clear();
    // ecu_tp1_slot_forget does not touch the host's flag word, so it is cleared here separately.
    vt3741_cfg_section->io_module_flag[kSlot] = 0;
  }
  void TearDown() override { vt3741_exit = exit; }
  volatile uint16_t *dpm() const { return sim_ecu3741_dpm(kSlot); }
  // Word index and bank as the unit's DPM callbacks place them.
  void put(uint32_t index, uint32_t bank, uint16_t v) { dpm()[index + 2 * bank] = v; }
  // Banks lie two words apart: index 0x100 in bank 2 is word 0x104.
  uint16_t get(uint32_t index, uint32_t bank = 0) { return dpm()[index + 2 * bank]; }
  uint32_t address = 0;
};

TEST_F(Ecu, ConnectionReportsOncePerChangeAndTheHostFlag) {
  struct Step {
    uint16_t status;
    int result;
    int message_class, number;  // 0: no message
    uint16_t flag;
  };
  // The first step starts from the unseen state that SetUp leaves, which is why it expects the
  // flag but no message, unlike the same status after a loss.
  const Step steps[] = {
      {1, 1, 0, 0, 2},                      // connected from the first look: no message, the host sees it
      {1, 1, 0, 0, 2},                      //
      {0, 0, CAN3741_MSG_WARNING, 104, 0},  // lost
      {0, 0, 0, 0, 0},                      // once
      {1, 1, CAN3741_MSG_INFO, 104, 2},     // back
      {1, 1, 0, 0, 2},
  };
  int k = 0;
  for (const auto &s : steps) {
    SCOPED_TRACE(k++);
    // Cleared for each step, so that the count below covers this call alone.
    can3741_msg_log_clear();
    put(ECU_TP1_STATUS, 0, s.status);
    EXPECT_EQ(ecu_tp1_check_connection(address), s.result);
    auto m = messages();
    if (s.number) {
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(m[0].message_class, s.message_class);
      EXPECT_EQ(m[0].module, 22);
      EXPECT_EQ(m[0].number, s.number);
    } else {
      EXPECT_TRUE(m.empty());
    }
    EXPECT_EQ(vt3741_cfg_section->io_module_flag[kSlot] & 2u, s.flag);
  }
}

TEST_F(Ecu, VersionTable) {
  // Set-up runs the connection check too; with the status bit set it raises no warning.
  put(ECU_TP1_STATUS, 0, 1);
  const uint32_t base = 0x100;
  ecu_tp1_subint_init(address, 4, base);
  ASSERT_EQ(exited, -1);
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(kLine);
  ASSERT_NE(d, nullptr);
  auto *r = static_cast<vtsint_wb_receiver_struct *>(d->word_receiver);
  ASSERT_NE(r, nullptr);
  // Not started: reported once.
  can3741_msg_log_clear();
  // Called twice with the receiver defined but its partner inactive: the result repeats, the
  // message does not.
  EXPECT_EQ(ecu_tp1_version_check(address), 1);
  EXPECT_EQ(ecu_tp1_version_check(address), 1);
  auto m = messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_STREQ(m[0].text, "TP1_M1 ECU version check: ECU SW Vs. not yet available!");
  r->partner_active = 1;  // the ECU's side started
  struct Case {
    uint32_t major, minor, letter, number, flags;
    int result;
    const char *seen;
  };
  // The second case packs to 0x0F9A, just below 2.0. The third has letter code 3, printed without
  // a letter, and lacks flag 4, so a recent enough revision still gives 4.
  const Case cases[] = {
      {2, 0, 0, 0, 4, 0, "TP1_M1 ECU version check: ECU Travan Kit rev. 2.0.0 detected."},
      {1, 15, 1, 3, 4, 3, "TP1_M1 ECU version check: ECU Travan Kit rev. 1.15.b3 detected."},
      {2, 1, 3, 2, 0, 4, "TP1_M1 ECU version check: ECU Travan Kit rev. 2.1.2 detected."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seen);
    // Needed in each round: it lets ecu_tp1_subint_init run again and lets the revision be
    // reported anew. The new set-up defines another receiver, so r is fetched again and its
    // partner marked active once more.
    ecu_tp1_slot_forget(address);
    ecu_tp1_subint_init(address, 4, base);
    r = static_cast<vtsint_wb_receiver_struct *>(vt3741_get_int_descriptor_ptr(kLine)->word_receiver);
    r->partner_active = 1;
    // Packs the fields the way the check takes them apart; 2.1.2 with letter code 3 gives 0x1096,
    // stored as 0x96 in bank 0 and 0x10 in bank 1.
    const uint32_t v = c.major << 11 | c.minor << 7 | c.number << 3 | c.letter << 1;
    put(base, 0, v & 0xFF);
    put(base, 1, v >> 8);
    put(base, 2, (uint16_t)c.flags);
    can3741_msg_log_clear();
    EXPECT_EQ(ecu_tp1_version_check(address), c.result);
    EXPECT_EQ(ecu_tp1_version_check(address), c.result);
    m = messages();
    // Two calls were made, yet each message appears once: the revision, and for a nonzero result
    // the complaint after it.
    ASSERT_EQ(m.size(), c.result ? 2u : 1u);
    EXPECT_STREQ(m[0].text, c.seen);
    if (c.result == 3) {
      EXPECT_STREQ(m[1].text, "TP1_M1 ECU version check: ECU software rev. 2.0 or higher required!");
    } else if (c.result == 4) {
      EXPECT_STREQ(m[1].text, "TP1_M1 ECU version check: ECU software is not compiled for VT3741!");
    }
  }
}

TEST_F(Ecu, SetUpOncePerSlotEvenAfterAFailedFirstCall) {
  const uint32_t can = vt3741_slot_module_address(2);
  ecu_tp1_sint_sender_init(can, 8, 0x200, 0x202);  // a CAN module's slot
  EXPECT_EQ(exited, 1);
  // 104 is the sender's number for a wrong module; a receiver would report 101.
  EXPECT_EQ(messages().back().number, 104);
  EXPECT_STREQ(messages().back().text, "TP1 Subinterrupt sender init: no such module at position 2");
  exited = -1;
  can3741_msg_log_clear();
  // The slot's flag was set before the checks failed, so this call returns at once, with neither
  // an exit nor a message.
  ecu_tp1_sint_sender_init(can, 8, 0x200, 0x202);
  EXPECT_EQ(exited, -1);
  EXPECT_TRUE(messages().empty());
  // A missing module: the address holds the index asked for.
  ecu_tp1_sint_receiver_init(4, 8, 0x200, 0x202);
  // 4 has neither of the module address bits set, so it is taken as a zero-based index and named
  // as the fifth module.
  EXPECT_EQ(exited, 1);
  EXPECT_STREQ(messages().back().text, "TP1 Subinterrupt receiver init: no 5. ECU TP1 module available");
}

TEST_F(Ecu, DataWordsSaturateAndReadUnsigned) {
  // Covers a negative fraction, both ends overrun, a positive fraction, and the lowest value that
  // passes unchanged.
  const double in[] = {-1.7, 40000.0, -40000.0, 12.9, -32768.0};
  const uint32_t at[] = {10, 11, 12, 13, 14};
  ecu_tp1_write(address, 5, in, at);
  EXPECT_EQ(get(10), 0xFFFFu);
  EXPECT_EQ(get(11), 32767u);
  EXPECT_EQ(get(12), 0x8000u);
  EXPECT_EQ(get(13), 12u);
  EXPECT_EQ(get(14), 0x8000u);
  double out[2] = {};
  const uint32_t from[] = {10, 13};
  ecu_tp1_read(address, 2, out, from);
  // The word written from -1.7 is 0xFFFF and reads back as 65535, not -1.
  EXPECT_EQ(out[0], 65535.0);
  EXPECT_EQ(out[1], 12.0);
}

TEST_F(Ecu, SubInterruptsBothWays) {
  put(ECU_TP1_STATUS, 0, 1);
  put(0x300, 0, 1u << 7);  // raised before the set-up: not pending for this receiver
  ecu_tp1_sint_bb_receiver_init(address, 16, 0x300, 0x302);
  // Shares the line and its descriptor with the receiver set up just before.
  ecu_tp1_sint_sender_init(address, 16, 0x310, 0x312);
  ASSERT_EQ(exited, -1);
  EXPECT_EQ(vt3741_module_descriptor_table[kSlot], kLine);
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(kLine);
  auto *r = static_cast<vtsint_receiver_struct *>(d->receiver);
  ASSERT_NE(r, nullptr);
  ASSERT_NE(d->sender, nullptr);
  // The ECU raises 5: the unit takes it and acknowledges it.
  put(0x300, 0, get(0x300) ^ (1u << 5));
  vtsint_acknowledge(r);
  // Only 5 comes out, then -1: bit 7, raised before the set-up, is not delivered.
  EXPECT_EQ(vtsint_decode(r), 5);
  EXPECT_EQ(vtsint_decode(r), -1);
  // The acknowledge word now equals the flag word, which is how the raising side sees that nothing
  // is outstanding.
  EXPECT_EQ(get(0x302), get(0x300));
  // The unit raises 3 at the ECU; a second raise before its acknowledge is refused.
  const uint16_t before = get(0x310);
  EXPECT_EQ(ecu_tp1_sint_interrupt(address, 3), 0);
  // A raise toggles its bit rather than setting it, so the change is compared and not the value.
  EXPECT_EQ(get(0x310) ^ before, 1u << 3);
  EXPECT_NE(ecu_tp1_sint_interrupt(address, 3), 0);
  // Plays the ECU's acknowledge by making its word equal to the flags; the next raise of 3 is then
  // accepted.
  put(0x312, 0, get(0x310));
  EXPECT_EQ(ecu_tp1_sint_interrupt(address, 3), 0);
  // A nonzero value first, so that the zero checked below must come from the call.
  put(ECU_TP1_TRIGGER, 0, 0x55);
  ecu_tp1_end_of_int_set(address);
  EXPECT_EQ(get(ECU_TP1_TRIGGER), 0u);
}

TEST_F(Ecu, WordBasedSubInterruptOfTheEcuSide) {
  put(ECU_TP1_STATUS, 0, 1);
  ecu_tp1_subint_init(address, 4, 0x400);
  ASSERT_EQ(exited, -1);
  auto *r = static_cast<vtsint_wb_receiver_struct *>(vt3741_get_int_descriptor_ptr(kLine)->word_receiver);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(vt3741_get_int_descriptor_ptr(kLine)->receiver, nullptr);
  const uint32_t status = r->status_base;
  // One status word per sub-interrupt, at bank k. The << k after the macro adds k to the failure
  // text; it does not shift the expected 4.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(get(status, k), 4u) << k;  // idle
  put(status, 2, 7);                                                    // the ECU requests 2
  vtsint_wb_acknowledge(r);
  EXPECT_EQ(get(status, 2), 6u);  // taken
  EXPECT_EQ(vtsint_wb_decode(r), 2);
  EXPECT_EQ(vtsint_wb_decode(r), -1);
  // Finds the receiver through the descriptor table, not through r, and takes the word from 6 to
  // 0.
  ecu_tp1_end_of_sint_set(address, 2);
  EXPECT_EQ(get(status, 2), 0u);  // ended
}

// A task bound to sub-interrupt 2 of the ECU service on the module's line runs when the ECU
// side requests 2 and raises the line.
TEST_F(Ecu, TaskBoundToAnEcuSubInterruptRuns) {
  put(ECU_TP1_STATUS, 0, 1);
  ecu_tp1_subint_init(address, 4, 0x400);
  auto *r = static_cast<vtsint_wb_receiver_struct *>(vt3741_get_int_descriptor_ptr(kLine)->word_receiver);
  ASSERT_NE(r, nullptr);
  // Interrupts stay off while the service and task tables are rebuilt, so no handler meets them
  // half filled.
  sim_irq_disable();
  rtk3741_services_reset();
  ASSERT_EQ(rtk_init_service_packages(), 1);
  rtk_task_list = nullptr;
  for (int p = 0; p < RTK_PRIORITIES; ++p) rtk_end_of_ready_queue[p] = nullptr;
  rtk_current_task = nullptr;
  rtk_hp_registered_task = nullptr;
  const int s = 3;
  const rtk_service_package_struct &p = rtk_service_package[3];
  ASSERT_EQ(rtk3741_define_service(s, (int)kLine, p.idle_handler, p.enable_fcn, p.disable_fcn, p.init_fcn), 1);
  rtk3741_service_ext_table[s].package = 3;
  rtk3741_service_ext_table[s].word_receiver = r;
  ASSERT_EQ(rtk3741_service_entries(s, 4), 1);
  rtk3741_line_owner_set(kLine, s);
  // First mapping entry of this service; sub-interrupt 2 is therefore entry m + 2, used for
  // binding, enabling and disabling.
  const int m = rtk_handler_descriptor_table[s].map_pos;
  // Static so that the task function, a lambda without captures, can reach it; it is therefore
  // zeroed by hand.
  static int runs;
  runs = 0;
  static rtk_task_struct task;
  task = rtk_task_struct{};
  task.task_id = 1;
  task.priority = 3;
  task.task_fcn = [](rtk_task_struct *) { runs++; };
  rtk_task_list = &task;
  rtk_task_mapping_table[m + 2].task = &task;
  rtk_task_mapping_table[m + 2].mode = RTK_MODE_LOCAL;
  rtk_ecu_init_fcn(s, 2, 0.001);
  vt3741_set_interrupt_vector(kLine, rtk_ecu_handler_local, 1);
  rtk_ecu_enable_fcn(m + 2, s);
  // Requested but the line not raised: nothing runs.
  put(r->status_base, 2, 7);
  // Switching interrupts on and off again opens a short window in which a pending one can run. The
  // request word alone must not start the task.
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(sim_ecu3741_raise(kSlot), 0);
  // The line was raised with interrupts off, so the handler gets its chance in this window.
  sim_irq_enable();
  sim_irq_disable();
  EXPECT_EQ(runs, 1);
  // 6 is taken but not ended, since nothing here calls ecu_tp1_end_of_sint_set.
  EXPECT_EQ(get(r->status_base, 2), 6u);  // taken
  // The sub-interrupt and the vector go before the tables are reset, so that the handler cannot
  // run on emptied entries.
  rtk_ecu_disable_fcn(m + 2, s);
  vt3741_set_interrupt_vector(kLine, nullptr, 1);
  rtk3741_services_reset();
  rtk_task_list = nullptr;
}

}  // namespace
