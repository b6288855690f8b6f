// Board descriptions, the bus windows behind the register accessors, the base module's
// per-board object of a single-core process and what the base module leaves in the
// registry before the image starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zpr_base.h"
#include "zpr_bus_desc.h"
#include "zpr_xpb_sim.h"

namespace {

// Each slot has 0x40 bytes of registers, so slot 3's register 0x0C is at the base plus 0xCC.
uint32_t slot_reg(unsigned slot, uint32_t reg) { return SIM_XPB_SLOT_BASE + slot * 0x40u + reg; }
// Each slot has 8 MB (1 << 23) of fast window, so slot 5 begins at the base plus 0x2800000. The
// offset is added unchecked and has to stay below 0x800000, or it lands in the next slot.
uint32_t fast(unsigned slot, uint32_t offset) { return SIM_XPB_FAST_BASE + (slot << 23) + offset; }

TEST(BusDescription, ItemsPlaceBoardsAsTheScanSeesThem) {
  struct Case {
    const char* item;
    unsigned slot;
    uint32_t id;
    // Here -1 stands for a slot where nothing answers, and 0 for an id that answers but matches no
    // known board.
    int32_t type;
    // Nonzero only for VT6430: its id alone reads as type 14 (see the row for slot 10), so the
    // value at +0x00 has to carry the difference to type 15.
    uint32_t reg0;
  };
  const Case cases[] = {
      {"3=VT6230", 3, 0xED000000u, 29, 0},
      {"slot 9 = VT6230 0xED000203", 9, 0xED000203u, 29, 0},
      {"2 = vt6430s", 2, 0xF0000000u, 14, 0},
      {"5=VT6430", 5, 0xF0000000u, 15, 0x20u},  // the scan tells the variants apart by +0x00
      {"6 = VT6430 0xF3000000  # a comment", 6, 0xF3000000u, 15, 0x20u},
      {"4=0xEE120000", 4, 0xEE120000u, 0, 0},
      {"7=0x00000000", 7, 0u, -1, 0},  // top nibble 0: nothing answers
      {"8=0xFF000000", 8, 0xFF000000u, -1, 0},
      {"10=0xF3000000", 10, 0xF3000000u, 14, 0},
      {"11 0x31000000", 11, 0x31000000u, 3, 0},
      {"slot 15 = VT583", 15, 0xED100000u, 41, 0},
      {"0=0xEB000000", 0, 0xEB000000u, 0, 0},
      {"slot 4 = VT6442 slave", 4, 0xE9000000u, 25, 0},  // with its slave processor's process
      {"12=VT6230 unstable", 12, 0xED000000u, 29, 0},    // id bits 16-23 change between reads
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // A fresh description for each item, so that `given` below can be compared with exactly one
    // bit and not with what earlier rows left.
    sim_bus_desc d;
    sim_bus_desc_init(&d);
    char why[128] = "";
    ASSERT_EQ(sim_bus_desc_item(&d, c.item, why, sizeof why), 0) << why;
    EXPECT_EQ(d.slot[c.slot].id, c.id);
    EXPECT_EQ(d.slot[c.slot].type, c.type);
    EXPECT_EQ(d.slot[c.slot].reg0, c.reg0);
    // The expected value is taken from the item's own text: a row containing the word "slave" must
    // set the mark, and all others must leave it 0. The flag for "unstable" is checked the same
    // way.
    EXPECT_EQ(d.slot[c.slot].slave, std::string(c.item).find("slave") != std::string::npos ? 1u : 0u);
    EXPECT_EQ(d.slot[c.slot].flags, std::string(c.item).find("unstable") != std::string::npos ? 1u : 0u);
    // One bit a slot: slot 9 gives 0x200. Equality also shows that no other slot was marked.
    EXPECT_EQ(d.given, 1u << c.slot);
    EXPECT_EQ(d.cores, 1u);
  }
}

// CAN wires join two channels of one board; the launcher hands them on as "s.a=s.b,...".
TEST(BusDescription, CanWiresJoinChannelsOfOneBoard) {
  sim_bus_desc d;
  sim_bus_desc_init(&d);
  char why[128] = "";
  ASSERT_EQ(sim_bus_desc_item(&d, "can 3.0 = 3.1", why, sizeof why), 0) << why;
  ASSERT_EQ(sim_bus_desc_item(&d, "CAN 15.3=15.2", why, sizeof why), 0) << why;
  // The wires are kept in the order given, with blanks and the keyword dropped and a comma between
  // them.
  EXPECT_STREQ(d.can_wires, "3.0=3.1,15.3=15.2");
  EXPECT_EQ(d.given, 0u);  // a wire names no board
  struct Case {
    const char* item;
    const char* why;
  };
  const Case bad[] = {
      {"can 3.0 = 4.1", "a CAN wire joins two channels of one board"},
      {"can 3.2 = 3.2", "a CAN wire needs two channels"},
      {"can 3.4 = 3.1", "a CAN wire is slot.channel = slot.channel (channels 0 to 3)"},
      {"can 16.0 = 16.1", "a CAN wire is slot.channel = slot.channel (channels 0 to 3)"},
      {"can 3.0", "a CAN wire is slot.channel = slot.channel (channels 0 to 3)"},
      {"can 3.0 = 3.1x", "a CAN wire is slot.channel = slot.channel (channels 0 to 3)"},
  };
  // The same description is used on purpose: it already holds two wires, and the comparison after
  // the loop shows that a refused item neither adds to them nor damages them.
  for (const Case& c : bad) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(sim_bus_desc_item(&d, c.item, why, sizeof why), -1);
    EXPECT_STREQ(why, c.why);
  }
  EXPECT_STREQ(d.can_wires, "3.0=3.1,15.3=15.2");
  // Counts from 2 because two wires are already stored. Repeating one wire is accepted and takes a
  // place each time, so this fills the table exactly.
  for (int i = 2; i < SIM_BUS_CAN_WIRES; ++i) ASSERT_EQ(sim_bus_desc_item(&d, "can 5.0 = 5.1", why, sizeof why), 0);
  EXPECT_EQ(sim_bus_desc_item(&d, "can 5.2 = 5.3", why, sizeof why), -1);
  EXPECT_STREQ(why, "at most 8 CAN wires");
}

// An ECU interface board with its FIFO drain rate and the slaves on its channels.
TEST(BusDescription, EcuBoardsAndTheirSlaves) {
  sim_bus_desc d;
  sim_bus_desc_init(&d);
  char why[128] = "";
  // The board has to come first: the ECU and Rendix items are accepted only for a slot already
  // described as a VT6421.
  ASSERT_EQ(sim_bus_desc_item(&d, "slot 4 = VT6421 drain 250000", why, sizeof why), 0) << why;
  ASSERT_EQ(sim_bus_desc_item(&d, "ecu 4.2", why, sizeof why), 0) << why;
  EXPECT_EQ(d.slot[4].drain, 250000u);
  EXPECT_EQ(d.slot[4].ecu, 2u);
  // A Rendix unit takes its channel's process; the description is the rest of the line.
  ASSERT_EQ(sim_bus_desc_item(&d, "rendix 4.2 = topology 0x12 clock 40000000 ", why, sizeof why), 0) << why;
  // The second index is the channel less one, so channel 2 is at [1]. The blank at the end of the
  // item is dropped, those inside the description stay.
  EXPECT_STREQ(d.rendix[4][1], "topology 0x12 clock 40000000");
  EXPECT_EQ(d.slot[4].ecu, 0u);
  const struct {
    const char* item;
    const char* why;
  } bad[] = {
      {"ecu 5.1", "slot 5 has no VT6421 (describe the board first)"},
      {"ecu 4.3", "an ECU is slot.channel (channels 1 and 2)"},
      {"ecu 4", "an ECU is slot.channel (channels 1 and 2)"},
      {"slot 6 = VT6421 drain fast", "drain 'fast' is not a number of stores a second"},
      {"rendix 5.1 = topology 1", "slot 5 has no VT6421 (describe the board first)"},
      {"rendix 4.3 = topology 1", "a Rendix unit is 'rendix slot.channel = description' (channels 1 and 2)"},
      {"rendix 4.1 topology 1", "a Rendix unit is 'rendix slot.channel = description' (channels 1 and 2)"},
      {"rendix 4.1 =  ", "the Rendix unit on 4.1 has no description"},
  };
  // Slot 4 is still a VT6421 here, so the items for it fail by their channel or form, while those
  // for slot 5 fail for want of a board.
  for (const auto& c : bad) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(sim_bus_desc_item(&d, c.item, why, sizeof why), -1);
    EXPECT_STREQ(why, c.why);
  }
  // Slot 6 is not marked although its board name was valid: a bad drain rate refuses the item as a
  // whole.
  EXPECT_EQ(d.given, 1u << 4);
}

TEST(BusDescription, RefusesWhatIsNotABoard) {
  struct Case {
    const char* item;
    const char* why;
  };
  const Case cases[] = {
      {"16=VT6230", "slot '16' is not 0 to 15"},
      {"-1=VT6230", "slot '-1' is not 0 to 15"},
      {"3=VT9999", "unknown board 'VT9999'"},
      {"3=VT6230 0xED010000", "id 0xED010000 is not a VT6230"},
      {"3=VT6230 slave", "no slave processor model for VT6230"},
      {"3=VT6230 0xED000000 more", "a slot needs a board name or an id register value"},
      {"3=0x1FFFFFFFF", "unknown board '0x1FFFFFFFF'"},
      {"3", "a slot needs a board name or an id register value"},
      {"cores=5", "cores must be 1 to 4"},
      {"cores=0", "cores must be 1 to 4"},
      {"cores", "cores must be 1 to 4"},
      {"revision=3.3", "revision must be major.minor.sub"},
      {"revision=3.3.256", "revision must be major.minor.sub"},
      {"revision=3.3.12x", "revision must be major.minor.sub"},
  };
  // Several items go wrong only after a valid slot and board name, such as "3=VT6230 slave". The
  // check of `given` shows that even these leave no half-described slot.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    sim_bus_desc d;
    sim_bus_desc_init(&d);
    char why[128] = "";
    EXPECT_EQ(sim_bus_desc_item(&d, c.item, why, sizeof why), -1);
    EXPECT_STREQ(why, c.why);
    EXPECT_EQ(d.given, 0u);
  }
  sim_bus_desc d;
  sim_bus_desc_init(&d);
  char why[128] = "";
  ASSERT_EQ(sim_bus_desc_item(&d, "3=VT6230", why, sizeof why), 0);
  // Another spelling and another board for the same slot: the slot number alone makes it a
  // duplicate, and the first description stays (type 29 is VT6230).
  EXPECT_EQ(sim_bus_desc_item(&d, "slot 3 = VT6231", why, sizeof why), -1);
  EXPECT_STREQ(why, "slot 3 is described twice");
  EXPECT_EQ(d.slot[3].type, 29);
  // 300 characters are more than an item may have. Only the refusal is checked, not its text.
  std::string long_item(300, '1');
  EXPECT_EQ(sim_bus_desc_item(&d, long_item.c_str(), why, sizeof why), -1);
  EXPECT_EQ(sim_bus_desc_item(&d, "   # only a comment", why, sizeof why), 0);
  EXPECT_EQ(d.revision, 0u);
  ASSERT_EQ(sim_bus_desc_item(&d, "revision = 3.3.12", why, sizeof why), 0) << why;
  // One byte for each part from the top, 3, 3 and 12 (0x0C), then 0x0F. A part of 256 would not
  // fit its byte, in line with the refusal of 3.3.256 above.
  EXPECT_EQ(d.revision, 0x03030C0Fu);  // the version word of entry 3626, a release
}

TEST(BusDescription, FilesNameTheFaultyLine) {
  char path[] = "/tmp/zpr_bus_desc_XXXXXX";
  // mkstemp writes the chosen name over the X's, so `path` must be a writable array; the messages
  // compared below contain that final name.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char text[] = "# two CAN boards\ncores = 2\n\nslot 3 = VT6230\nslot 9 = VT6230\n";
  ASSERT_EQ(write(fd, text, sizeof text - 1), static_cast<ssize_t>(sizeof text - 1));
  close(fd);
  sim_bus_desc d;
  sim_bus_desc_init(&d);
  char why[256] = "";
  ASSERT_EQ(sim_bus_desc_file(&d, path, why, sizeof why), 0) << why;
  EXPECT_EQ(d.cores, 2u);
  // Bits 3 and 9, 0x208: the comment line and the empty line are passed over without an error.
  EXPECT_EQ(d.given, (1u << 3) | (1u << 9));

  FILE* f = fopen(path, "w");
  ASSERT_NE(f, nullptr);
  std::fputs("cores = 2\nslot 3 = VT6230\nslot 3 = VT6230\n", f);
  std::fclose(f);
  sim_bus_desc_init(&d);
  EXPECT_EQ(sim_bus_desc_file(&d, path, why, sizeof why), -1);
  EXPECT_EQ(std::string(why), std::string(path) + ":3: slot 3 is described twice");

  f = fopen(path, "w");
  // 410 characters with the newline. The length has to be reported before the text is looked at,
  // otherwise the message would be about an unknown board.
  std::fputs(("slot 1 = " + std::string(400, 'x') + "\n").c_str(), f);
  std::fclose(f);
  EXPECT_EQ(sim_bus_desc_file(&d, path, why, sizeof why), -1);
  EXPECT_EQ(std::string(why), std::string(path) + ":1: line too long");
  unlink(path);
  EXPECT_EQ(sim_bus_desc_file(&d, path, why, sizeof why), -1);
}

// Goes round in a circle for each type: number to name, name to type and id pattern, and pattern
// back to the type that the scan derives from it.
TEST(BusDescription, TheScanKnowsEveryCatalogueBoardByItsPattern) {
  for (int32_t t = 1; t <= 41; ++t) {
    const char* name = sim_xpb_catalogue_name(t);
    ASSERT_NE(name, nullptr) << t;
    int32_t type = 0;
    uint32_t pattern = 0;
    ASSERT_EQ(sim_xpb_catalogue_find(name, &type, &pattern), 0);
    EXPECT_EQ(type, t);
    // Type 15 is the exception: its pattern is read as 14, because the two variants differ only in
    // a register that an id does not show.
    EXPECT_EQ(sim_xpb_scan_type(pattern), t == 15 ? 14 : t) << name;
  }
  EXPECT_EQ(sim_xpb_catalogue_name(0), nullptr);
  EXPECT_EQ(sim_xpb_catalogue_name(42), nullptr);
  EXPECT_EQ(sim_xpb_catalogue_find("none", nullptr, nullptr), -1);
  EXPECT_EQ(sim_xpb_scan_type(0xFFFFFFFFu), -1);
  // An id can share its top byte with known boards and still match none; that gives 0, not the -1
  // of an empty slot.
  EXPECT_EQ(sim_xpb_scan_type(0xED0B0000u), 0);
}

// Slots and models are set through plain functions with no object to hold them, so what one test
// plugs in would still be there for the next. The fixture empties all 16 slots after each test.
class BusWindows : public ::testing::Test {
 protected:
  // Runs also when an ASSERT ends a test early. That matters for the model test, whose context is
  // a Probe on its own stack: it must not stay attached once the test has returned.
  void TearDown() override {
    for (unsigned s = 0; s < 16; ++s) {
      sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
      sim_xpb_model_set(s, nullptr, nullptr, nullptr);
    }
  }
};

TEST_F(BusWindows, AnEmptySlotAnswersAllOnesAndKeepsNothing) {
  for (unsigned s : {0u, 7u, 15u}) {
    EXPECT_EQ(sim_reg_read32(slot_reg(s, SIM_XPB_ID_REG)), 0xFFFFFFFFu);
    sim_reg_write32(slot_reg(s, 0x10), 0x1234u);
    EXPECT_EQ(sim_reg_read32(slot_reg(s, 0x10)), 0xFFFFFFFFu);
    // 0x3F is the last byte of the slot's 0x40, so narrow reads at the very end answer all ones
    // too.
    EXPECT_EQ(sim_reg_read8(slot_reg(s, 0x3F)), 0xFFu);
    EXPECT_EQ(sim_reg_read32(fast(s, 0x210810)), 0xFFFFFFFFu);
  }
}

TEST_F(BusWindows, ABoardsRegistersAreWordsOfTheBoardsObject) {
  sim_xpb_slot_set(3, 0xED000203u, 29);
  EXPECT_EQ(sim_reg_read32(slot_reg(3, SIM_XPB_ID_REG)), 0xED000203u);
  // The upper half of the id word 0xED000203, as the bytes lie in little-endian order.
  EXPECT_EQ(sim_reg_read16(slot_reg(3, 0x3E)), 0xED00u);
  sim_reg_write32(slot_reg(3, SIM_XPB_ID_REG), 0);  // opens the fast window; the id stays
  EXPECT_EQ(sim_reg_read32(slot_reg(3, SIM_XPB_ID_REG)), 0xED000203u);

  sim_reg_write32(slot_reg(3, 0x0C), 0x12345678u);
  EXPECT_EQ(sim_reg_read32(slot_reg(3, 0x0C)), 0x12345678u);
  // 0x12345678 lies as 78 56 34 12 from 0x0C on, so 0x0D holds 0x56.
  EXPECT_EQ(sim_reg_read8(slot_reg(3, 0x0D)), 0x56u);
  sim_reg_write8(slot_reg(3, 0x0E), 0xAB);
  sim_reg_write16(slot_reg(3, 0x0C), 0xCDEF);
  // The byte at 0x0E turns 0x12345678 into 0x12AB5678, then the half word at 0x0C makes it
  // 0x12ABCDEF: narrow writes leave the neighbouring bytes alone.
  EXPECT_EQ(sim_reg_read32(slot_reg(3, 0x0C)), 0x12ABCDEFu);
  // Looks at the memory directly, past the accessors: slot 3's registers start three strides into
  // the object, and word 3 is byte offset 0x0C.
  const auto* regs = reinterpret_cast<const uint32_t*>(static_cast<const char*>(sim_basemod_object()) +
                                                       ZPR_BM_SLOT_REGS + 3 * ZPR_BM_SLOT_REGS_STRIDE);
  EXPECT_EQ(regs[3], 0x12ABCDEFu);
  EXPECT_EQ(sim_reg_read32(slot_reg(4, 0x0C)), 0xFFFFFFFFu);  // the neighbour is empty

  // A present board without a model reads 0 in its fast window, which tells it from an empty
  // slot's all ones.
  EXPECT_EQ(sim_reg_read32(fast(3, 0x210810)), 0u);
  sim_reg_write32(fast(3, 0x100), 5);  // nothing behind it without a board model
  EXPECT_EQ(sim_reg_read32(fast(3, 0x100)), 0u);
}

struct Probe {
  uint32_t last_offset = 0, last_value = 0;
  unsigned reads = 0;
};

TEST_F(BusWindows, ABoardModelAnswersItsSlotsWindows) {
  // Lambdas without captures become plain function pointers, so their state has to come in through
  // `ctx`. A read returns its offset with 0xA0000000 added, which lets the caller see what offset
  // the model was given.
  static const sim_device_ops ops = {[](void* ctx, uint32_t offset, unsigned) -> uint32_t {
                                       auto* p = static_cast<Probe*>(ctx);
                                       p->reads++;
                                       return 0xA0000000u | offset;
                                     },
                                     [](void* ctx, uint32_t offset, uint32_t value, unsigned) {
                                       auto* p = static_cast<Probe*>(ctx);
                                       p->last_offset = offset;
                                       p->last_value = value;
                                     }};
  Probe probe;
  sim_xpb_slot_set(5, 0xE9000000u, 25);
  ASSERT_EQ(sim_xpb_model_set(5, &ops, &ops, &probe), 0);
  EXPECT_EQ(sim_xpb_model_set(16, &ops, &ops, &probe), -1);
  EXPECT_EQ(sim_reg_read32(slot_reg(5, 0x10)), 0xA0000010u);
  // The last word of the fast window: the model gets 0x7FFFFC, counted from the slot's own window,
  // with no trace of the slot number.
  EXPECT_EQ(sim_reg_read32(fast(5, 0x7FFFFC)), 0xA07FFFFCu);
  sim_reg_write32(slot_reg(5, 0x18), 17);
  EXPECT_EQ(probe.last_offset, 0x18u);
  EXPECT_EQ(probe.last_value, 17u);
  sim_reg_write32(fast(5, 0x40), 9);
  EXPECT_EQ(probe.last_offset, 0x40u);
  EXPECT_EQ(probe.reads, 2u);
  ASSERT_EQ(sim_xpb_model_set(5, nullptr, nullptr, nullptr), 0);
  // With the model detached, the id given to sim_xpb_slot_set answers again instead of 0xA0000000
  // plus the offset.
  EXPECT_EQ(sim_reg_read32(slot_reg(5, SIM_XPB_ID_REG)), 0xE9000000u);
}

// A process of its own is a single-core board: the shared objects are in its own object,
// at their fixed places, with the base module's initial values.
TEST(BaseModule, ASingleCoreProcessHasAnObjectOfItsOwn) {
  auto* base = static_cast<char*>(sim_basemod_object());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(base), static_cast<uintptr_t>(ZPR_BASEMOD_ADDR));
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(base + ZPR_BM_MAGIC), ZPR_BASEMOD_MAGIC);
  EXPECT_EQ(sim_basemod_cores(), 1u);
  // The casts only strip the volatile qualifier so that addresses can be compared: each shared
  // variable must lie at its fixed offset inside the object.
  EXPECT_EQ(reinterpret_cast<char*>(const_cast<uint32_t*>(xpb_slot_owner)), base + ZPR_BM_XPB_SLOT_OWNER);
  EXPECT_EQ(reinterpret_cast<char*>(const_cast<uint8_t*>(&xpb_spinlock_int_ack)), base + ZPR_BM_XPB_LOCK_INT_ACK);
  EXPECT_EQ(reinterpret_cast<char*>(const_cast<int32_t*>(sgiVvlCpuId)), base + ZPR_BM_VVL_CPU_ID);
  EXPECT_EQ(static_cast<char*>(sgpvVelolinkMem), base + ZPR_BM_LINK_MEM);
  EXPECT_EQ(xpb_spinlock_slot_owner, 1);
  EXPECT_EQ(xpb_spinlock_int_line, 1);
  EXPECT_EQ(xpb_spinlock_int_ack, 1);
  // This lock starts at 0, unlike the ones above that start at 1; the initial values are not
  // interchangeable.
  EXPECT_EQ(sgtBusyCoreLock.lock, 0u);
  for (int c = 0; c < 16; ++c) {
    EXPECT_EQ(xpb_slot_owner[c], 0u);
    EXPECT_EQ(sgiVvlCpuId[c], -1);
    EXPECT_EQ(sgaiBusyCore[c], 0);
  }
  for (int l = 0; l < 8; ++l) EXPECT_EQ(xpbint_used_int_lines[l], 0u);
  EXPECT_EQ(xpb_virtual_owner, 0u);
  EXPECT_EQ(xpbint_def_int_line_user, 0u);
  EXPECT_EQ(ser3626_owner, 0u);
  for (auto* lock : {&sgtVvlConfig, &sgtVvlGetConnLock, &sgtVvlPhysPortAlloc, &sgtVvlSwgAdmin}) EXPECT_EQ(*lock, 1);
}

// Link memory refers to its parts by byte offsets from its start. The test follows them from the
// record table to each record and on to its buffers, and ticks off every buffer to prove that none
// is shared or left over.
TEST(BaseModule, LinkMemoryHoldsSixteenFreeRecordsWithTheirOwnBuffers) {
  const auto* lm = static_cast<const uint32_t*>(sgpvVelolinkMem);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(static_cast<int32_t>(lm[p]), -1);
  bool used[ZPR_LM_CONNECTIONS * ZPR_LM_BUFFERS_PER_RECORD] = {};
  for (uint32_t r = 0; r < ZPR_LM_CONNECTIONS; ++r) {
    SCOPED_TRACE(r);
    // `lm` points to words, so byte offsets are divided by 4 before they index it.
    uint32_t rec = lm[ZPR_LM_RECORD_TABLE / 4 + r];
    ASSERT_GE(rec, static_cast<uint32_t>(ZPR_LM_RECORDS));
    ASSERT_LE(rec + ZPR_LM_RECORD_WORDS * 4, static_cast<uint32_t>(ZPR_LM_RECORD_TABLE));
    const uint32_t* w = lm + rec / 4;
    EXPECT_EQ(w[ZPR_CONN_STATE], 0u);
    EXPECT_EQ(w[ZPR_CONN_KIND], 0u);
    // The ASSERTs leave only this lambda, not the test. The range check has to come before
    // `used[k]`; it also catches an offset below the buffer area, since the unsigned subtraction
    // then wraps to a huge index.
    auto take = [&](uint32_t offset) {
      ASSERT_EQ((offset - ZPR_LM_BUFFERS) % ZPR_LM_BUFFER_SIZE, 0u);
      uint32_t k = (offset - ZPR_LM_BUFFERS) / ZPR_LM_BUFFER_SIZE;
      ASSERT_LT(k, sizeof used / sizeof used[0]);
      EXPECT_FALSE(used[k]) << "buffer " << k << " twice";
      used[k] = true;
    };
    // A record takes 16 buffers here and 3 in each of the 16 groups below, 64 in all.
    for (int k = 0; k < 16; ++k) take(w[k]);
    for (int t = 0; t < 16; ++t) {
      const uint32_t* tb = w + ZPR_CONN_TRIPLE_B + ZPR_CONN_TRIPLE_WORDS * t;
      EXPECT_EQ(tb[0], 0u);
      EXPECT_EQ(tb[1], 1u);
      EXPECT_EQ(tb[2], 2u);
      EXPECT_EQ(tb[3], 0u);
      for (int j = 0; j < 3; ++j) take(tb[4 + j]);
    }
  }
  // Together with the check for duplicates, this shows that each buffer belongs to exactly one
  // record.
  for (bool u : used) EXPECT_TRUE(u);
}

// The registry as the base module leaves it: the scan's slot list at entry 4097 and the
// link component's entry 1024, behind the firmware's own entries; the core count.
TEST(BaseModule, TheRegistryCarriesTheSlotListAndTheLinkEntry) {
  EXPECT_EQ(*sim_cfg_word(SIM_CFG_MP_CORES), 1u);
  const uint32_t cfg = ZPR_VT3626_CFG_BLOCK;
  auto at = [&](uint32_t off) { return reinterpret_cast<const volatile uint32_t*>(static_cast<uintptr_t>(cfg + off)); };
  EXPECT_EQ(*at(0x458 + 0x08), 4u);  // the firmware's two and these two
  std::string chain;
  const volatile uint32_t* list = nullptr;
  // Starts at a value that would fail the check below, so a missing entry 1024 cannot pass for
  // status 0.
  uint32_t link_status = 9;
  // Word 8 of an entry is the offset of the next one, and 0 ends the chain. Offsets count from the
  // configuration block, not from the entry.
  for (uint32_t off = *at(0x458 + 0x14); off; off = at(off)[8]) {
    const volatile uint32_t* e = at(off);
    chain += std::to_string(static_cast<int32_t>(e[0])) + " ";
    if (e[0] == 4097) {
      EXPECT_STREQ(const_cast<const char*>(reinterpret_cast<const volatile char*>(e + 14)), "XPB Bus Scanner");
      // Two words for each of 16 slots: 16 x 2 x 4 = 128 bytes. Word 10 holds the offset of that
      // list.
      EXPECT_EQ(e[11], 128u);
      list = at(e[10]);
    }
    if (e[0] == 1024) {
      EXPECT_EQ(e[2], 0x0103020Fu);
      link_status = e[1];
    }
  }
  EXPECT_EQ(chain, "1001 4160 4097 1024 ");
  EXPECT_EQ(link_status, 0u);
  // Has to hold before the list is read: the pointer is still null if the chain had no entry 4097.
  ASSERT_EQ(list, sim_xpb_scanner_list());
  for (unsigned s = 0; s < 16; ++s) EXPECT_EQ(static_cast<int32_t>(list[2 * s]), -1);

  sim_xpb_slot_set(3, 0xED000000u, 29);
  sim_xpb_scanner_refresh();
  // Slot 3's pair is words 6 and 7, with the type first.
  EXPECT_EQ(list[6], 29u);
  EXPECT_EQ(list[7], 0u);
  // This test has no fixture to clean up after it, so it empties the slot and brings the list back
  // in line itself.
  sim_xpb_slot_set(3, SIM_XPB_EMPTY_ID, -1);
  sim_xpb_scanner_refresh();
}

}  // namespace
