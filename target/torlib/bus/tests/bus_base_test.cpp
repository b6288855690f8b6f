// Bus spin locks and slot ownership, the bus acknowledge lock of the interrupt entry, the
// single-board forms of links, multiprocessing and inter-processor interrupts, and the
// two module entries.
#include <gtest/gtest.h>

#include <string>

#include "init3626.h"
#include "int3626.h"
#include "ktest_boot.h"
#include "ktest_child.hpp"
#include "vtmcom.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtvl3626.h"
#include "vtvl_mp.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"

namespace {

class Bus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    sim_core_set_id(0);
    for (auto& o : xpb_slot_owner) o = 0;
    xpb_virtual_owner = 0;
    xpb_spinlock_slot_owner = 1;
  }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    sim_core_set_id(0);
    xpb_spinlock_slot_owner = 1;
    xpb_spinlock_holder[0] = 0;
  }
};

TEST_F(Bus, SpinLockTakesAFreeByteAndGivesUpAfterASecond) {
  volatile uint8_t lock = 1;
  EXPECT_EQ(xpb_spin_lock(&lock), 0);
  EXPECT_EQ(lock, 0);
  sim_clock_set_read_increment(1000000);  // every read of the clock takes a millisecond
  ts_timestamp_struct before, after;
  ts_timestamp_read(&before);
  EXPECT_EQ(xpb_spin_lock(&lock), XPB_LOCK_TIMEOUT);
  ts_timestamp_read(&after);
  EXPECT_GT(ts_timestamp_interval(&before, &after), 1.0);
  EXPECT_EQ(lock, 0);  // left as it was
  xpb_spin_unlock(&lock);
  EXPECT_EQ(lock, 1);
  sim_clock_set_read_increment(0);
  volatile uint8_t stuck = 0;  // a clock that stands still ends the wait too
  EXPECT_EQ(xpb_spin_lock(&stuck), XPB_LOCK_TIMEOUT);
}

// Another core's take in progress (its claim on record, its byte exchange still to come)
// keeps this core out, and this core's release cannot free what it did not take.
TEST_F(Bus, AClaimOnRecordKeepsOtherCoresOutBeforeItsByteIsTaken) {
  const uint32_t refused = xpb_spinlock_refused_unlocks;
  xpb_spinlock_holder[0] = 2;
  sim_clock_set_read_increment(1000000);
  EXPECT_EQ(xpb_spin_lock(&xpb_spinlock_slot_owner), XPB_LOCK_TIMEOUT);
  EXPECT_EQ(xpb_spinlock_slot_owner, 1) << "the byte is core 2's to take";
  EXPECT_EQ(xpb_spinlock_holder[0], 2u);
  xpb_spin_unlock(&xpb_spinlock_slot_owner);
  EXPECT_EQ(xpb_spinlock_refused_unlocks, refused + 1);
  EXPECT_EQ(xpb_spinlock_holder[0], 2u);

  // With the claim gone the lock is this core's, on record before its byte is taken.
  xpb_spinlock_holder[0] = 0;
  EXPECT_EQ(xpb_spin_lock(&xpb_spinlock_slot_owner), 0);
  EXPECT_EQ(xpb_spinlock_slot_owner, 0);
  EXPECT_EQ(xpb_spinlock_holder[0], 1u);
  xpb_spin_unlock(&xpb_spinlock_slot_owner);
  EXPECT_EQ(xpb_spinlock_slot_owner, 1);
  EXPECT_EQ(xpb_spinlock_holder[0], 0u);

  // A byte written taken with nobody on record: the take gives its claim back.
  xpb_spinlock_slot_owner = 0;
  EXPECT_EQ(xpb_spin_lock(&xpb_spinlock_slot_owner), XPB_LOCK_TIMEOUT);
  EXPECT_EQ(xpb_spinlock_holder[0], 0u);
}

TEST_F(Bus, SlotsBelongToOneCoreAtATime) {
  EXPECT_EQ(xpb_get_core_id(), 1);
  EXPECT_EQ(xpb_is_multicore(), 0);
  EXPECT_EQ(xpb_occupy_slot(3), 0);
  EXPECT_EQ(xpb_read_slot_owner(3), 1u);
  EXPECT_EQ(xpb_occupy_slot(0x13), 0);  // only the low 4 bits count; owned already
  xpb_slot_owner[5] = 3;
  EXPECT_EQ(xpb_occupy_slot(5), 3);
  EXPECT_EQ(xpb_free_slot(5), 1);
  EXPECT_EQ(xpb_read_slot_owner(5), 3u);  // not ours to free
  sim_core_set_id(2);
  EXPECT_EQ(xpb_get_core_id(), 3);
  EXPECT_EQ(xpb_free_slot(5), 3);
  EXPECT_EQ(xpb_read_slot_owner(5), 0u);
  xpb_spinlock_slot_owner = 0;
  sim_clock_set_read_increment(1000000);
  EXPECT_EQ(xpb_occupy_slot(6), XPB_LOCK_TIMEOUT);
  EXPECT_EQ(xpb_read_slot_owner(6), 0u);
}

TEST_F(Bus, CoreCleanUpReleasesOnlyThisCoresSlotsAndVirtualBoards) {
  xpb_slot_owner[1] = 1;
  xpb_slot_owner[2] = 2;
  xpb_slot_owner[9] = 1;
  xpb_virtual_owner = 0x00300003u;  // cores 1 and 2, emulated slot 3
  xpb_core_cleanup();
  EXPECT_EQ(xpb_slot_owner[1], 0u);
  EXPECT_EQ(xpb_slot_owner[2], 2u);
  EXPECT_EQ(xpb_slot_owner[9], 0u);
  EXPECT_EQ(xpb_virtual_owner, 0x00300002u);
  EXPECT_EQ(xpb_spinlock_slot_owner, 1);
}

TEST_F(Bus, TheLastCoreLeavingVirtualBoardsSwitchesTheEmulatorOff) {
  sim_reg_write32(0x12800000u, 0x00010009u);  // slots 0 and 3 emulated, globally on
  auto control = [] { return sim_reg_read32(0x12800000u); };
  xpb_virtual_owner = 0x01300003u;  // cores 1 and 2 on slot 3, data version 1
  xpb_core_cleanup();
  EXPECT_EQ(xpb_virtual_owner, 0x01300002u);
  EXPECT_EQ(control(), 0x00010009u);  // core 2 still uses it
  sim_core_set_id(1);
  xpb_core_cleanup();
  EXPECT_EQ(xpb_virtual_owner, 0x01300000u);
  EXPECT_EQ(control(), 0x00000001u);
  sim_reg_write32(0x12800000u, 0);
  EXPECT_EQ(xpb_spinlock_slot_owner, 1);
}

// The entry takes the acknowledge lock for a bus line; the bus handler gives it back. A
// take that timed out (another core holds the lock) must not free that core's lock.
uint8_t seen_in_handler;
int held_in_handler;
void bus_handler() {
  seen_in_handler = xpb_spinlock_int_ack;
  held_in_handler = xpb_int_ack_is_held();
  xpb_int_ack_release();
}
void silent_bus_handler() { seen_in_handler = xpb_spinlock_int_ack; }

TEST_F(Bus, TheInterruptEntryNeverReleasesALockItDidNotTake) {
  sim_irq_disable();
  vt3626_disable_hardware_int_bm(0xFFFFFFFFu);
  vt3626_reset_interrupt_flag_bm(0xFFFFFFFFu);
  vt3626_set_interrupt_vector(5, (vt3626_int_handler)bus_handler, 1);
  vt3626_enable_hardware_int(5);
  sim_irq_enable();

  xpb_spinlock_int_ack = 1;
  sim_intc_raise(5);
  EXPECT_EQ(seen_in_handler, 0);
  EXPECT_EQ(held_in_handler, 1);
  EXPECT_EQ(xpb_spinlock_int_ack, 1);

  xpb_spinlock_int_ack = 0;  // another core serves a bus line
  sim_clock_set_read_increment(1000000);
  sim_intc_raise(5);
  sim_clock_set_read_increment(0);
  EXPECT_EQ(held_in_handler, 0);
  EXPECT_EQ(xpb_spinlock_int_ack, 0);  // still that core's
  xpb_spinlock_int_ack = 1;

  // A handler that does not give it back: the entry does once the handler returned.
  sim_irq_disable();
  vt3626_set_interrupt_vector(5, (vt3626_int_handler)silent_bus_handler, 1);
  sim_irq_enable();
  sim_intc_raise(5);
  EXPECT_EQ(seen_in_handler, 0);
  EXPECT_EQ(xpb_spinlock_int_ack, 1);
  xpb_int_ack_release();  // nothing held: nothing changes
  EXPECT_EQ(xpb_spinlock_int_ack, 1);
  xpb_spinlock_int_ack = 0;
  xpb_int_ack_release();
  EXPECT_EQ(xpb_spinlock_int_ack, 0);
  xpb_spinlock_int_ack = 1;

  sim_irq_disable();
  vt3626_disable_hardware_int(5);
  vt3626_set_interrupt_vector(5, nullptr, 1);
  sim_irq_enable();
}

TEST_F(Bus, ASingleBoardHasNoLinkPartnerAndOneProcessor) {
  for (const auto& p : atVlPort) EXPECT_EQ(p.mode, static_cast<uint32_t>(VTVL_PORT_NONE));
  uint32_t words[4] = {1, 2, 3, 4};
  vt3626_vl_block_read(0, 8, 0, 4, words, 0);
  for (uint32_t w : words) EXPECT_EQ(w, 0u);
  EXPECT_EQ(vt3626_vl_read32(1, 2, 3), 0u);
  EXPECT_EQ(vtvl_read_ptr_get(0, 8), 0u);
  EXPECT_EQ(vtvl_write_ptr_get(0, 8), 0u);
  EXPECT_EQ(vt3626_vl_init(), 1) << "the link module is fitted, with no fibre plugged in";
  for (unsigned p = 0; p < 4; ++p) EXPECT_EQ(vt3626_vl_opto_signal_detect(p), 0);
  EXPECT_EQ(vt3626_vl_svc_ptr, nullptr);
  EXPECT_EQ(vt3626_vl_module_present(), 1);
  EXPECT_EQ(vt3626_ipi_sint_decode(0), -1);
  EXPECT_EQ(vt3626_ipi_configure(0, 0, 1), 0u);
  vt3626_ipi_sint_max_snd_set(0, 512);
  vt3626_ipi_sint_max_rcv_set(0, 0);
  EXPECT_EQ(vt3626_mp_init(1, 0, nullptr, 0.001, 10, 6), 0);
  EXPECT_EQ(torlib_num_cpus, 1);
  EXPECT_EQ(torlib_cpu_id, 0);
  vt3626_mp_synchronize();
}

TEST(BusFatal, DISABLED_TooManySubInterrupts) {
  ktest_boot();
  vt3626_ipi_sint_max_rcv_set(0, 513);
}
TEST(BusFatal, DISABLED_SeveralProcessors) {
  ktest_boot();
  vt3626_mp_init(2, 0, nullptr, 0.001, 10, 6);
}

TEST(BusFatal, RefusedSettingsEndTheApplication) {
  ktest::ChildResult a = ktest::run_disabled_test("BusFatal.DISABLED_TooManySubInterrupts");
  EXPECT_EQ(a.exit_code, 1);
  EXPECT_NE(a.err.find("error (5, 128): vtvl_ipi_sint_max_rcv_set(): Interrupt number out of range"), std::string::npos)
      << a.err;
  ktest::ChildResult b = ktest::run_disabled_test("BusFatal.DISABLED_SeveralProcessors");
  EXPECT_EQ(b.exit_code, 1);
  EXPECT_NE(b.err.find("2 processors need board-to-board links"), std::string::npos) << b.err;
}

TEST_F(Bus, ModuleEntriesRegisterUnderTheBoardLibrary) {
  ASSERT_EQ(xpbint_vcm_register(), 0);
  ASSERT_EQ(vtmcom_vcm_register(), 0);
  vcm_module_descriptor_struct* torlib = vcm_module_find(VCM_ID_TORLIB, nullptr);
  struct Want {
    int32_t id;
    const char* name;
    uint32_t version;
  };
  for (Want w : {Want{4372, "XPB Bus Interrupt Module", 0x0301000Fu},
                 Want{4373, "Master-Slv Communication Module", 0x0103010Fu}}) {
    vcm_module_descriptor_struct* e = vcm_module_find(w.id, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(const_cast<const char*>(e->name), w.name);
    EXPECT_EQ(e->version_word, w.version);
    EXPECT_EQ(e->status, 1u);
    bool under = false;
    for (auto* c = vcm_entry_at(torlib->first_child); c; c = vcm_entry_at(c->next_sibling)) under |= c == e;
    EXPECT_TRUE(under);
  }
}

}  // namespace
