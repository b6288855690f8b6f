// The timing and ADC boards' interrupt helpers against register models in real slots: the
// VT6204's four kinds (which register each function touches, acknowledge of one channel,
// pending summary, the slave request the board raises) and the length counters of the
// VT6402 and VT6501 with their drivers' offsets.
#include <gtest/gtest.h>

#include <cstdint>

#include "ktest_boot.h"
#include "vt6204.h"
#include "vt6402.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6204.h"

namespace {

constexpr unsigned kSlot = 4, kOther = 9;

uint32_t fast_base(unsigned slot) { return SIM_XPB_FAST_BASE + slot * 0x800000u; }
uint32_t slot_base(unsigned slot) { return SIM_XPB_SLOT_BASE + slot * 64u; }

uint32_t id_of(const char* name, int32_t* type) {
  uint32_t id = 0;
  EXPECT_EQ(sim_xpb_catalogue_find(name, type, &id), 0) << name;
  return id;
}

void place(unsigned slot, const char* name) {
  int32_t type = 0;
  uint32_t id = id_of(name, &type);
  sim_xpb_slot_set(slot, id, type);
}

bool requesting(unsigned slot, unsigned line) {
  struct sim_xpb_icu_view v {};
  sim_xpb_icu_view(slot, &v);
  return v.pending >> line & 1u;
}

struct Kind {
  const char* name;
  unsigned index;  // slave request and register pair
  uint32_t enable_reg;
  void (*enable)(uint32_t, uint32_t);
  void (*disable)(uint32_t, uint32_t);
  void (*ack)(uint32_t, uint32_t);
  uint32_t (*pending)(uint32_t);
  void (*read)(uint32_t, uint32_t*);
};

#define KIND(n, i, reg)                                                                                            \
  Kind {                                                                                                           \
#n, i, reg, vt6204_##n##_int_enable, vt6204_##n##_int_disable, vt6204_##n##_int_ack, vt6204_##n##_int_pending, \
        vt6204_##n##_int_read                                                                                      \
  }
const Kind kKinds[] = {
    KIND(burst_start, 0, 0x404u),
    KIND(data_ready, 1, 0x414u),
    KIND(data_lost, 2, 0x424u),
    KIND(conv_trigger_ovfl, 3, 0x434u),
};
#undef KIND

class TimingInt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ktest_boot(); }
  void SetUp() override {
    for (unsigned s = 0; s < 16; ++s) {
      sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
      sim_xpb_model_set(s, nullptr, nullptr, nullptr);
    }
  }
  void TearDown() override {
    for (auto& p : vt6402_pp) p = nullptr;
    for (auto& p : vt6501_pp) p = nullptr;
  }
};

// Each kind's functions reach its own register pair and no other kind's.
TEST_F(TimingInt, Vt6204KindsUseTheirRegisters) {
  place(kSlot, "VT6204");
  ASSERT_EQ(sim_vt6204_set(kSlot), 0);
  const uint32_t base = fast_base(kSlot);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const uint32_t status = k.enable_reg + 4;
    auto others_clear = [&] {
      for (const Kind& o : kKinds)
        if (&o != &k) {
          EXPECT_EQ(sim_reg_read32(base + o.enable_reg), 0u) << o.name;
          EXPECT_EQ(sim_reg_read32(base + o.enable_reg + 4), 0u) << o.name;
        }
    };
    k.enable(base, 1);
    k.enable(base, 16);
    EXPECT_EQ(sim_reg_read32(base + k.enable_reg), 0x8001u);
    // Channels 3 and 16 pending: the summary names the lowest, the read gives both bits.
    sim_vt6204_event(kSlot, k.index, 3);
    sim_vt6204_event(kSlot, k.index, 16);
    EXPECT_EQ(k.pending(base), 3u);
    uint32_t v = 0;
    k.read(base, &v);
    EXPECT_EQ(v, 0x8004u);
    EXPECT_TRUE(requesting(kSlot, k.index)) << "channel 16 is enabled and pending";
    others_clear();
    // Acknowledging 3 leaves 16 pending; acknowledging 16 ends the request.
    k.ack(base, 3);
    EXPECT_EQ(k.pending(base), 16u);
    k.ack(base, 16);
    EXPECT_EQ(k.pending(base), 0u);
    EXPECT_FALSE(requesting(kSlot, k.index));
    k.disable(base, 1);
    EXPECT_EQ(sim_reg_read32(base + k.enable_reg), 0x8000u);
    k.disable(base, 16);
    EXPECT_EQ(sim_reg_read32(base + status), 0u);
    EXPECT_EQ(sim_reg_read32(base + k.enable_reg), 0u);
  }
}

// A register model that records writes, to see exactly what an acknowledge writes.
struct Recorder {
  uint32_t last_off = 0, last_value = 0;
  int writes = 0;
  int unlocked = 0;  // accesses made with interrupts enabled
  uint32_t word = 0x0000F0F0u;
};
uint32_t rec_read(void* ctx, uint32_t, unsigned) {
  auto* r = static_cast<Recorder*>(ctx);
  r->unlocked += sim_irq_enabled();
  return r->word;
}
void rec_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  auto* r = static_cast<Recorder*>(ctx);
  r->unlocked += sim_irq_enabled();
  r->last_off = off;
  r->last_value = value;
  r->word = value;
  ++r->writes;
}

TEST_F(TimingInt, Vt6204WritesOnlyTheChannelAndIgnoresBadChannels) {
  place(kSlot, "VT6204");
  Recorder rec;
  static const sim_device_ops ops = {rec_read, rec_write};
  ASSERT_EQ(sim_xpb_model_set(kSlot, nullptr, &ops, &rec), 0);
  const uint32_t base = fast_base(kSlot);
  vt6204_data_lost_int_ack(base, 16);
  EXPECT_EQ(rec.last_off, 0x428u);
  EXPECT_EQ(rec.last_value, 0x8000u);

  // Enable and disable keep the other channels' bits, read and write under the lock.
  ASSERT_TRUE(sim_irq_enabled());
  rec.word = 0x0000F0F0u;
  rec.unlocked = 0;
  vt6204_burst_start_int_enable(base, 1);
  EXPECT_EQ(rec.word, 0xF0F1u);
  vt6204_burst_start_int_disable(base, 5);
  EXPECT_EQ(rec.word, 0xF0E1u);
  EXPECT_EQ(rec.unlocked, 0);
  EXPECT_TRUE(sim_irq_enabled());

  // Channels outside 1-16 write nothing and leave the read's target alone.
  const int writes = rec.writes;
  for (uint32_t ch : {0u, 17u, 32u, 0xFFFFFFFFu}) {
    for (const Kind& k : kKinds) {
      k.enable(base, ch);
      k.disable(base, ch);
      k.ack(base, ch);
    }
  }
  EXPECT_EQ(rec.writes, writes);
  for (const Kind& k : kKinds) k.read(base, nullptr);
}

TEST_F(TimingInt, LengthCountersAddTheDriversOffset) {
  place(kSlot, "VT6402");
  place(kOther, "VT6501");
  const uint32_t b6402 = slot_base(kSlot), b6501 = slot_base(kOther);
  vt6402_channel_record rec[3]{};
  vt6501_slot_record slot_rec{};
  for (uint32_t sel = 0; sel < 3; ++sel) vt6402_pp[kSlot * 8 + 2 + sel] = &rec[sel];
  vt6501_pp[kOther] = &slot_rec;

  using Read = int32_t (*)(uint32_t, uint32_t);
  struct Row {
    const char* name;
    Read read;
    uint32_t word;  // counter word of the reader
  };
  const Row readers[] = {
      {"iread", vt6402_length_iread, 0}, {"dread", vt6402_length_dread, 1}, {"sread", vt6402_length_sread, 2}};
  struct Case {
    uint32_t counter;
    int32_t offset;
    int32_t want;
  };
  const Case cases[] = {{500, 20, 511}, {300, 20, 320}, {0x3FF, 0, 511}, {0x200 | 7, 3, 10}, {511, 0, 511}};
  for (const Row& r : readers)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + " counter " + std::to_string(c.counter));
      rec[1].offset = c.offset;  // selector 3
      sim_reg_write32(b6402 + 4 * r.word, c.counter);
      EXPECT_EQ(r.read(b6402, 3), c.want);
      // The VT6501 reads word 13 with the slot record's offset for the selector.
      slot_rec.offset[11] = c.offset;
      sim_reg_write32(b6501 + 0x34, c.counter);
      EXPECT_EQ(vt6501_length_read(b6501, 11), c.want);
    }

  // Another selector takes its own record; one without a record counts without offset;
  // selectors beyond the board read 0.
  rec[0].offset = 7;
  sim_reg_write32(b6402 + 8, 100);
  EXPECT_EQ(vt6402_length_sread(b6402, 2), 107);
  EXPECT_EQ(vt6402_length_sread(b6402, 0), 100);
  EXPECT_EQ(vt6402_length_sread(b6402, 8), 0);
  EXPECT_EQ(vt6402_length_iread(b6402, 0xFFFFFFFFu), 0);
  EXPECT_EQ(vt6501_length_read(b6501, 16), 0);
}

TEST_F(TimingInt, LengthSubtractionTakesFromOffsetFirst) {
  place(kSlot, "VT6402");
  const uint32_t base = slot_base(kSlot);
  vt6402_channel_record rec{};
  vt6402_pp[kSlot * 8 + 5] = &rec;
  using Sub = void (*)(uint32_t, uint32_t, int32_t);
  struct Row {
    const char* name;
    Sub sub;
    uint32_t word;
  };
  const Row subs[] = {
      {"isub", vt6402_length_isub, 0}, {"dsub", vt6402_length_dsub, 1}, {"ssub", vt6402_length_ssub, 2}};
  struct Case {
    int32_t offset, n;
    int32_t offset_after;
    uint32_t counter_after;
  };
  const Case cases[] = {{5, 3, 2, 0}, {5, 8, 0, 3}, {5, 5, 0, 0}, {0, 4, 0, 4}};
  for (const Row& r : subs)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + " offset " + std::to_string(c.offset) + " n " + std::to_string(c.n));
      for (uint32_t w = 0; w < 3; ++w) sim_reg_write32(base + 4 * w, 0x55u);
      rec.offset = c.offset;
      r.sub(base, 5, c.n);
      EXPECT_EQ(rec.offset, c.offset_after);
      for (uint32_t w = 0; w < 3; ++w)
        EXPECT_EQ(sim_reg_read32(base + 4 * w), w == r.word ? c.counter_after : 0x55u) << "word " << w;
    }

  // A bad selector or a channel without a record changes nothing.
  for (uint32_t w = 0; w < 3; ++w) sim_reg_write32(base + 4 * w, 0x55u);
  rec.offset = 9;
  vt6402_length_ssub(base, 8, 3);
  vt6402_length_isub(base, 4, 3);
  EXPECT_EQ(rec.offset, 9);
  for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(sim_reg_read32(base + 4 * w), 0x55u);
}

}  // namespace
