// A channel of the master-slave protocol in a VT3615 test board: the master's handle over
// the VT6421 model's channel 1, and the slave's side beside it, served after every load
// the master makes of the slave's memory (as a slave process is, by the hand-over) and,
// when a test asks, at random points of the master's accesses.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "sim_ecuslave.h"
#include "vt3615.h"
#include "vt6421.h"
#include "vtmsc.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6421.h"

namespace msc {

// Runs master and slave of the protocol in one thread. The VT6421 model in slot 5 calls an
// observer on the master's accesses, and from inside that call the slave emulation works on the
// same channel memory. Tests usually start with running(), which builds a handle and an info
// section, synchronises them and ends the initialisation. The observer finds the fixture through a
// static pointer, so only one fixture can be active at a time.
constexpr unsigned kSlot = 5;
constexpr uint32_t kBase = 0x08000000u | kSlot << 23;

struct Access {
  int kind;  // 's' store, 'l' load
  uint32_t word, value;
};

class Channel : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_irq_disable();
    vt3615_clocks_init();
    sim_clock_set_read_increment(50);
    sim_xpb_slot_set(kSlot, VT6421_BOARD_ID, VT6421_TYPE_INDEX);
    ASSERT_EQ(sim_vt6421_attach(kSlot, 0), 0);
    // Needed before the slave is set up, because its read and write functions go through this
    // pointer.
    words = sim_vt6421_words(kSlot, 1);
    // Static, so the table still exists after SetUp returns.
    static const sim_ecuslave_ops ops = {slave_read, slave_write};
    sim_ecuslave_init(&slave, &ops, this);
    current = this;
    sim_vt6421_observe(observe, nullptr);
  }
  void TearDown() override {
    // Stops the callbacks before the pointer they use and the board itself go away.
    sim_vt6421_observe(nullptr, nullptr);
    vtmsc_reserved_hook = nullptr;
    current = nullptr;
    sim_vt6421_detach(kSlot);
    sim_xpb_slot_set(kSlot, SIM_XPB_EMPTY_ID, -1);
    sim_clock_set_read_increment(0);
  }

  // A memory word carries 16 bits of the protocol, so both directions mask the upper half.
  static uint32_t slave_read(void* ctx, uint32_t w) { return static_cast<Channel*>(ctx)->words[w] & 0xFFFFu; }
  static void slave_write(void* ctx, uint32_t w, uint32_t v) { static_cast<Channel*>(ctx)->words[w] = v & 0xFFFFu; }
  static void observe(void*, unsigned slot, unsigned channel, int kind, uint32_t word, uint32_t value) {
    if (slot != kSlot || channel != 1 || !current) return;
    Channel* c = current;
    // Logged before the kind is filtered, so kinds other than load and store can appear as well.
    if (c->log_on && c->log.size() < 100000) c->log.push_back({kind, word, value});
    if (kind != 'l' && kind != 's') return;
    if (c->random_slave) {
      // Acts on about one access in three, and replaces the regular serving while it is set.
      if (c->rng() % 3 == 0) c->random_slave();
    } else if (kind == 'l' && c->serving) {
      // The load already has its value, so the master sees the slave's answer at a later load at
      // the earliest.
      sim_ecuslave_serve(&c->slave);
    }
  }

  // EXPECT is used because ASSERT cannot stand in a function that returns a value; on failure the
  // null handle may be returned.
  VtMscHandle* handle(uint16_t cmd_slots = 256, uint16_t err_slots = 64) {
    VtMscHandle* h = nullptr;
    EXPECT_EQ(vtmsc_handle_get(&h, kBase, 1, 0, VTMSC_UNIT_MEMORY, 2, 2,
                               vt6421_be_p_int_write16,
                               vt6421_be_p_int_read16, cmd_slots, err_slots),
              0);
    return h;
  }
  VtMscInfoSection* section(uint16_t major = 1, uint16_t minor = 11) {
    static const uint16_t none[] = {VTMSC_LIST_END};
    VtMscInfoSection* s = nullptr;
    EXPECT_EQ(vtmsc_info_section_init(&s, VTMSC_UNIT_PARAMETERS, VTMSC_UNIT_FEATURES, 0xAFFE, VTMSC_UNIT_COMMANDS,
                                      VTMSC_UNIT_RESULT, none),
              0);
    vtmsc_version_set(s, 1, major, minor, 0, 15, 0, 0);
    return s;
  }
  // Passes the result on unchecked, so a test can also expect a refusal.
  int synchronize(VtMscHandle* h, VtMscInfoSection* s) {
    uint16_t m[8], sl[8];
    vtmsc_signature_words(VTMSC_UNIT_MASTER_SIGNATURE, m);
    vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, sl);
    return vtmsc_synchronize(h, s, VTMSC_UNIT_MASTER_AREA, VTMSC_UNIT_SLAVE_AREA, m, sl);
  }
  // A synchronised channel whose initialisation is finished.
  VtMscHandle* running(uint16_t cmd_slots = 256) {
    // Set before synchronising, and equal to the 1.11 that section() gives the master by default.
    slave.version[0][0] = 1;
    slave.version[0][1] = 11;
    VtMscHandle* h = handle(cmd_slots);
    EXPECT_EQ(synchronize(h, section()), 0);
    EXPECT_EQ(vtmsc_init_cmd_finished(h), 0);
    return h;
  }
  // Takes a byte offset: offset 6 is word 3.
  uint16_t cell(uint32_t byte_offset) { return static_cast<uint16_t>(words[byte_offset / 2]); }
  void set_cell(uint32_t byte_offset, uint16_t v) { words[byte_offset / 2] = v; }

  static inline Channel* current;
  volatile uint32_t* words = nullptr;
  sim_ecuslave slave;
  bool serving = true;
  bool log_on = false;
  std::vector<Access> log;
  std::function<void()> random_slave;
  // The fixed seed makes a random run repeatable.
  std::mt19937 rng{1};
};

}  // namespace msc
