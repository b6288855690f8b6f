// The I/O board scan: identification of unstable id registers, the start state per board
// type (the same with recording off, which leaves slot list and registry alone), the slot
// list and registry entries, and the CAN and LIN boards' firmware (slave, user, custom,
// silent).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ktest_boot.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbscan.h"
#include "zpr_base.h"
#include "zpr_sim.h"
#include "zpr_xpb_canfw.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6450.h"

namespace {

// Reads are left out, since the start state of a board is judged by what is written to it and in
// which order.
struct Write {
  uint16_t offset;
  uint32_t value;
};

// Takes the log, stops it and keeps only the writes to one slot, in their original order.
std::vector<Write> writes_of(unsigned slot) {
  std::vector<sim_xpb_access> log(512);
  log.resize(sim_xpb_log_take(log.data(), 512));
  sim_xpb_log_stop();
  std::vector<Write> w;
  for (const auto& a : log)
    if (a.write && a.slot == slot) w.push_back({a.offset, a.value});
  return w;
}

std::string show(const std::vector<Write>& w) {
  std::string s;
  char t[32];
  for (const auto& x : w) {
    std::snprintf(t, sizeof t, "+0x%02X=0x%X ", x.offset, x.value);
    s += t;
  }
  return s;
}

const std::vector<Write> kInactiveIcu(unsigned slot) {
  return {{0x18, 25}, {0x1C, slot * 8}, {0x1C, 0}, {0x1C, 9}, {0x1C, 255}, {0x18, 10}};
}

// Two words for each slot: the board type at 2 * slot, -1 for an empty slot and 0 for an unknown
// board, then the offset of the firmware record from 0x07FF0000, or 0 without one.
int32_t slot_list[32];
// Registry group that record() hangs its entries under. Some tests replace it, so that child_of
// finds only what they recorded themselves.
vcm_module_descriptor_struct* parent;

class Scan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    parent = vcm_module_register(0x3001, vcm_module_find(VCM_ID_TORLIB, nullptr), "scan test", 0, 0, 0, 0, 0, 0, 0,
                                 VCM_KIND_GROUP);
    ASSERT_NE(parent, nullptr);
  }
  void SetUp() override {
    for (unsigned s = 0; s < 16; ++s) {
      sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
      sim_xpb_model_set(s, nullptr, nullptr, nullptr);
    }
    // A word that still holds 0x5A5A5A5A after a call was not written by the scan.
    for (auto& w : slot_list) w = 0x5A5A5A5A;
  }
  // Recording mode: the first argument is 1 and the slot goes in as its bus offset, slot 6 as
  // 0x60. List and parent travel as 32-bit words, so both have to lie in the lowest 4 GiB of the
  // address space.
  static void record(unsigned slot) {
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parent)));
  }
  // Follows the sibling links and returns the first child with this id, or null. Where several
  // children share an id, a test has to walk the list itself, as the one for the VT6475 does.
  static vcm_module_descriptor_struct* child_of(vcm_module_descriptor_struct* p, int32_t id) {
    for (auto* e = vcm_entry_at(p->first_child); e; e = vcm_entry_at(e->next_sibling))
      if (e->id == id) return e;
    return nullptr;
  }
};

// Alternates its id register between two values on every read.
struct Flipper {
  uint32_t a, b;
  unsigned reads;
};
Flipper flipper;
uint32_t flip_read(void* ctx, uint32_t off, unsigned) {
  auto* f = static_cast<Flipper*>(ctx);
  // The post-increment hands out a on the first read and b on the second, and so on in turn. Only
  // the id register counts as a read; every other offset gives 0.
  return off == 0x3C ? (f->reads++ & 1 ? f->b : f->a) : 0;
}
void flip_write(void*, uint32_t, uint32_t, unsigned) {}
const sim_device_ops flip_ops = {flip_read, flip_write};

TEST_F(Scan, UnstableFieldsOfTheIdRegisterReadAsAllOnes) {
  struct Case {
    uint32_t a, b, stable;
    int32_t type;
  };
  // One moving bit fills its whole field with ones. 0xED000000 and 0xED010000 differ only in bit
  // 16, yet bits 16 to 23 all read as ones.
  const Case cases[] = {
      {0x10000000u, 0x10000000u, 0x10000000u, XPB_VT6411},
      {0x10000000u, 0x20000000u, 0xF0000000u, XPB_VT6430S},  // the top nibble moves
      {0x10000000u, 0x21000000u, 0xFF000000u, -1},           // and the second: empty
      {0xED000000u, 0xED010000u, 0xEDFF0000u, 0},            // bits 16-23 move: an unknown fast board
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b);
    sim_xpb_slot_set(6, c.a, 0);
    flipper = {c.a, c.b, 0};
    sim_xpb_model_set(6, &flip_ops, nullptr, &flipper);
    // The low sixteen bits are left out of the comparison.
    EXPECT_EQ(xpbscan_stable_id(6) & 0xFFFF0000u, c.stable);
    // Restarts the alternation, so the scan sees a first, just as the direct call did.
    flipper.reads = 0;
    record(6);
    // Slot 6 has its type at index 2 * 6 = 12.
    EXPECT_EQ(slot_list[12], c.type);
  }
}

TEST_F(Scan, EachBoardGetsItsStartStateWithOrWithoutRecording) {
  // before_icu lists the board's own writes, which must come ahead of the ICU sequence; icu is
  // false for boards that get no ICU writes at all.
  struct Case {
    const char* board;
    uint32_t id;
    std::vector<Write> before_icu;
    bool icu;
  };
  const Case cases[] = {
      {"VT6411", 0x10000000u, {{0x10, 0x8}}, true},
      {"VT6201", 0x20000000u, {{0x14, 0xFFFFF}}, true},
      {"VT6301", 0x30000000u, {{0x14, 0x3FF7FFFu}, {0x20, 0x8000000u}}, true},
      {"VT6211", 0x40000000u, {}, false},
      {"VT6221",
       0x70000000u,
       {{0x14, 0x830000},
        {0x00, 0},
        {0x04, 0},
        {0x08, 0},
        {0x0C, 0},
        {0x20, 0},
        {0x24, 0},
        {0x28, 0},
        {0x2C, 0},
        {0x10, 0x600000}},
       true},
      {"VT6203", 0xC0000000u, {{0x0C, 0}}, true},
      {"VT6501", 0xE1000000u, {{0x28, 0x8}}, true},
      {"VT6230", 0xED000000u, {{0x0C, 0xFFFFFFF8u}}, true},
      {"VT6442", 0xE9000000u, {{0x10, 0x78}}, true},
      {"unknown EE", 0xEE120000u, {{0x0C, 0xFFFFFFF8u}}, true},
      {"unknown EB", 0xEB120000u, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    for (int recording = 0; recording < 2; ++recording) {
      sim_xpb_slot_set(4, c.id, 0);
      // With every register below the id at all ones, writes that keep old bits can be told from
      // plain ones. VT6230 ends with 0xFFFFFFF8 at 0x0C, the ones with bits 0 to 2 cleared, while
      // VT6411 gets a plain 0x8. These writes come before the log starts.
      for (uint32_t off = 0; off < 0x3C; off += 4) sim_reg_write32(xpb_slot_form_base(4) + off, 0xFFFFFFFFu);
      for (auto& w : slot_list) w = 0x5A5A5A5A;
      uint32_t entries = vcm_header()->entry_count;
      sim_xpb_log_start();
      // Without recording the list and the parent are passed as 0, so that path has to do without
      // either of them.
      if (recording) record(4);
      else vIoBoardInitOrVcmRegister(0, 4 * 16, 0, 0);
      std::vector<Write> want = c.before_icu;
      if (c.icu)
        for (const Write& w : kInactiveIcu(4)) want.push_back(w);
      std::vector<Write> got = writes_of(4);
      // Recording goes on to the firmware readers after the start state.
      if (recording) {
        ASSERT_GE(got.size(), want.size()) << show(got);
      } else {
        ASSERT_EQ(got.size(), want.size()) << show(got);
      }
      // Goes through the expected writes only, so when recording the start state must be the exact
      // beginning of the list and later writes are left unchecked.
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].offset, want[i].offset) << show(got);
        EXPECT_EQ(got[i].value, want[i].value) << show(got);
      }
      if (!recording) {
        EXPECT_EQ(vcm_header()->entry_count, entries);
        // Index 8 is slot 4's type word.
        EXPECT_EQ(slot_list[8], 0x5A5A5A5A);
      } else {
        EXPECT_GE(vcm_header()->entry_count, entries + 1);  // the board's, and its firmware's
      }
    }
  }
}

TEST_F(Scan, RecordingWritesTheSlotListAndTheBoardsEntry) {
  // A new group keeps entries recorded by earlier tests out of the lookups by id below.
  parent = vcm_module_register(0x3002, nullptr, "scan test 2", 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
  ASSERT_NE(parent, nullptr);
  sim_xpb_slot_set(2, 0x10000000u, XPB_VT6411);
  // No known board has this id. Its type word becomes 0, unlike the -1 of the empty slot 10, and
  // its registry name is built from the upper half of the id.
  sim_xpb_slot_set(9, 0xED0B0203u, 0);
  record(2);
  record(9);
  record(10);  // empty
  EXPECT_EQ(slot_list[4], XPB_VT6411);
  EXPECT_EQ(slot_list[5], 0);
  EXPECT_EQ(slot_list[18], 0);
  EXPECT_EQ(slot_list[20], -1);
  auto* e = child_of(parent, 16401);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(const_cast<const char*>(e->name), "VT6411");
  EXPECT_EQ(e->user_word, xpb_slot_form_base(2));
  auto* u = child_of(parent, 16384);
  ASSERT_NE(u, nullptr);
  EXPECT_STREQ(const_cast<const char*>(u->name), "VTxxxx, ID 0xED0B");
  // The unknown board is recorded with its fast address, whereas the VT6411 above has its slot
  // address.
  EXPECT_EQ(u->user_word, xpb_fast_form_base(9));
  // The minor number starts at bit 1 and the major at bit 9. 0x0203 shifted right by 9 is 1;
  // shifted right by 1 it is 0x101, whose low byte is 1.
  EXPECT_EQ(u->version_major, 1u);  // revision from the id: 0x0203
  EXPECT_EQ(u->version_minor, 1u);
}

// A VT6511 whose firmware answers with bit 6 of +0x14, or never.
struct Vt6511 {
  bool ready;
};
Vt6511 vt6511;
// Plays a board whose version word at 0x38 reads 5.7 whether or not the ready bit is set. The test
// can thus tell whether the scan waited for the bit or just took the word.
uint32_t vt6511_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<Vt6511*>(ctx);
  if (off == 0x3C) return 0xE2030000u;
  if (off == 0x14) return b->ready ? 0x40u : 0;
  if (off == 0x38) return 0x00000507u;
  return 0;
}
void vt6511_write(void*, uint32_t, uint32_t, unsigned) {}
const sim_device_ops vt6511_ops = {vt6511_read, vt6511_write};

TEST_F(Scan, AVt6511WaitsForItsFirmwareVersion) {
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready);
    // Each pass gets a group of its own; otherwise child_of would find the entry of the first pass
    // again in the second.
    parent = vcm_module_register(ready ? 0x3003 : 0x3004, nullptr, "scan test 3", 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
    ASSERT_NE(parent, nullptr);
    sim_xpb_slot_set(7, 0xE2030000u, XPB_VT6511);
    vt6511 = {ready};
    sim_xpb_model_set(7, &vt6511_ops, nullptr, &vt6511);
    // The simulated clock moves on with every read, so the wait for a ready bit that never comes
    // can reach its time limit. It is put back to 0 right after the scan.
    sim_clock_set_read_increment(1000);
    record(7);
    sim_clock_set_read_increment(0);
    auto* e = child_of(parent, 16412);
    ASSERT_NE(e, nullptr);
    // The major number is 3 even when the firmware stays silent, so it does not come from the
    // version word; that word gives only 5 and 7.
    EXPECT_EQ(e->version_major, 3u);
    EXPECT_EQ(e->version_minor, ready ? 5u : 0u);
    EXPECT_EQ(e->version_sub, ready ? 7u : 0u);
    // Status 1 marks an entry whose version was read, 2 one whose firmware did not answer.
    EXPECT_EQ(e->status, ready ? 1u : 2u);
    ASSERT_EQ(e->data_size, 4u);
    EXPECT_EQ(*static_cast<const uint32_t*>(vcm_memory_ptr_get(e)), 0u);  // (id >> 1) & 0xFF
  }
}

TEST_F(Scan, NamesFitTheRegistry) {
  char out[VCM_NAME_LENGTH];
  generate_id_string(out, "VTxxxx", 0xED0B0000u, 0xED0B0000u, 0xED0B0000u);
  EXPECT_STREQ(out, "VTxxxx, ID 0xED0B");
  // A prefix longer than the buffer must be cut, keep its beginning and still end in a null within
  // VCM_NAME_LENGTH.
  generate_id_string(out, "A prefix far longer than any registry name", 0xE0000000u, 0x0D000000u, 0x000B0000u);
  EXPECT_LT(std::strlen(out), sizeof out);
  EXPECT_EQ(std::string(out).rfind("A prefix far longer", 0), 0u);
  // The low sixteen bits, 0x1937, name the module. The 1 above them is its position on the carrier
  // board and does not show in the name.
  generate_module_string(out, "COM Module", 0x11937u);
  EXPECT_STREQ(out, "COM Module VT6455");
}

TEST_F(Scan, CanFirmwareGivesItsEntriesAndRecord) {
  // Bit 0 marks the standard slave, the release type starts at bit 1, the sub number at bit 3, the
  // minor at bit 7 and the major at bit 11. Here that is 1 + 40 + 256 + 6144 = 6441, or 0x1929.
  const uint16_t slave_word = 1 | 0 << 1 | 5 << 3 | 2 << 7 | 3 << 11;  // 3.2.5 release, standard slave
  const uint16_t user_word = 0 | 1 << 1 | 4 << 3 | 1 << 7 | 2 << 11;   // 2.1 beta (type number 4), user
  struct Case {
    const char* what;
    sim_can_firmware fw;
    int32_t id;
    const char* name;
    unsigned major, minor, sub, status;
    uint32_t slave;
    bool based_on;
  };
  // Both the second and the third case carry the version word 2.1 and the user numbers 7.8.9. The
  // user firmware shows 7.8.9 and puts 2.1 into a child entry; the 3 in the custom one makes 2.1
  // its own version and leaves the child out. A silent board is recorded as a slave firmware with
  // status 2.
  const Case cases[] = {
      {"slave", {0, slave_word, 0, 0, 0, 0, 0x12345678u}, 13057, "VT6230 CAN slave firmware", 3, 2, 5, 1, 1, false},
      {"user", {0, user_word, 7, 8, 9, 0, 0}, 13057, "VT6230 CAN user firmware", 7, 8, 9, 1, 0, true},
      {"custom", {0, user_word, 7, 8, 9, 3, 0}, 13057, "VT6230 CAN custom firmware", 2, 1, 0, 1, 0, false},
      {"silent", {1, 0, 0, 0, 0, 0, 0}, 13057, "VT6230 CAN slave firmware", 0, 0, 0, 2, 1, false},
  };
  // Every case takes the next slot, 3 to 6, and a group id derived from it, so no case can find
  // the entries of another.
  unsigned slot = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed for the silent case, whose wait ends only when the clock moves on.
    sim_clock_set_read_increment(1000);
    sim_xpb_slot_set(slot, 0xED000203u, XPB_VT6230);
    ASSERT_EQ(sim_xpb_can_firmware_set(slot, &c.fw), 0);
    vcm_module_descriptor_struct* group =
        vcm_module_register(0x3100 + static_cast<int>(slot), nullptr, c.what, 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
    ASSERT_NE(group, nullptr);
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(group)));
    sim_clock_set_read_increment(0);
    EXPECT_EQ(slot_list[2 * slot], XPB_VT6230);
    ASSERT_NE(slot_list[2 * slot + 1], 0);
    // The slot list holds just the distance from 0x07FF0000, which has to be added back to reach
    // the record. On this board a silent firmware has a record as well, unlike on the VT6442 and
    // VT6461 further down.
    auto* rec = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(0x07FF0000u + slot_list[2 * slot + 1]));
    EXPECT_EQ(rec[2], c.slave);
    auto* board = child_of(group, 16392);
    ASSERT_NE(board, nullptr);
    // The id ends in 0x0203, which is revision 1.1.
    EXPECT_EQ(board->version_major, 1u);
    auto* fw = child_of(board, c.id);
    ASSERT_NE(fw, nullptr);
    EXPECT_STREQ(const_cast<const char*>(fw->name), c.name);
    EXPECT_EQ(fw->version_major, c.major);
    EXPECT_EQ(fw->version_minor, c.minor);
    EXPECT_EQ(fw->version_sub, c.sub);
    EXPECT_EQ(fw->status, c.status);
    // Five words; the first three are the slave flag, the board's fast address and the extra word
    // given to the simulator.
    ASSERT_EQ(fw->data_size, 20u);
    auto* block = static_cast<const uint32_t*>(vcm_memory_ptr_get(fw));
    EXPECT_EQ(block[0], c.slave);
    EXPECT_EQ(block[1], xpb_fast_form_base(slot));
    EXPECT_EQ(block[2], c.fw.extra);
    // Looked up below the firmware's entry, not below the board's.
    auto* based = child_of(fw, 13311);
    EXPECT_EQ(based != nullptr, c.based_on);
    if (based) {
      EXPECT_STREQ(const_cast<const char*>(based->name), "based on Vantor Firmware");
      EXPECT_EQ(based->version_major, 2u);
      EXPECT_EQ(based->version_minor, 1u);
      EXPECT_EQ(based->version_type, static_cast<unsigned>(VCM_TYPE_BETA));
    }
    ++slot;
  }
}

// A slave processor behind a board's ports: the VT6442's dual-port memory (+0x08 address,
// +0x04 data; the version in word 8162 once +0x10 bit 6 is set) or the VT6461's version port
// (+0x08, after 0x1FFD in +0x00, once +0x30 bits 3 and 4 are set). A word of 0 never answers.
struct SlaveFw {
  bool vt6461;
  uint32_t id, word;
  // One cell for each 32-bit register. The offset is divided by 4 and limited to 0 to 15, so a
  // larger offset wraps around instead of leaving the array.
  uint32_t regs[16];
  uint32_t zeroed;  // dual-port words the reader cleared
};
SlaveFw slave_fw;
uint32_t slave_fw_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<SlaveFw*>(ctx);
  if (off == 0x3C) return b->id;
  // The version shows only while address 8162 is set and bit 6 of 0x10 is on. In any other state
  // the data port reads 0, which the scan must take as no answer.
  if (!b->vt6461 && off == 0x04) return b->regs[0x08 / 4] == 8162 && (b->regs[0x10 / 4] & 0x40u) ? b->word : 0;
  if (b->vt6461 && off == 0x08) return b->regs[0] == 0x1FFD && (b->regs[0x30 / 4] & 0x18u) == 0x18u ? b->word : 0;
  return b->regs[off / 4 & 15];
}
void slave_fw_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  auto* b = static_cast<SlaveFw*>(ctx);
  // The id register cannot be overwritten, so the board keeps its identity throughout the scan.
  if (off == 0x3C) return;
  // Counts zeros written to the data port, whatever address is set at that moment.
  if (!b->vt6461 && off == 0x04 && value == 0) ++b->zeroed;
  b->regs[off / 4 & 15] = value;
}
const sim_device_ops slave_fw_ops = {slave_fw_read, slave_fw_write};

TEST_F(Scan, SlaveFirmwareOfTheVt6442AndVt6461GivesItsEntryAndRecord) {
  // 1 + 24 + 1152 + 4096 = 5273, or 0x1499, laid out like the version word of the CAN firmware.
  const uint32_t slave_word = 1 | 3 << 3 | 9 << 7 | 2 << 11;  // 2.9.3 release, standard slave
  const uint32_t user_word = 1 << 1 | 4 << 7 | 3 << 11;       // 3.4 beta, not the slave firmware
  struct Case {
    const char* what;
    bool vt6461;
    uint32_t word;
    unsigned major, minor, sub, status;
    uint32_t slave, user;
  };
  // The early VT6461 firmware gives a bare number: 3 means version 3 and a slave. Unpacked like
  // the other words it would come out as version 0.0.
  const Case cases[] = {
      {"VT6442 slave firmware", false, slave_word, 2, 9, 3, 1, 1, 0},
      {"VT6442 silent", false, 0, 0, 0, 0, 2, 1, 0},
      {"VT6461 early firmware: major only", true, 3, 3, 0, 0, 1, 1, 1},
      {"VT6461 other firmware", true, user_word, 3, 4, 0, 1, 0, 0},
      {"VT6461 silent", true, 0, 0, 0, 0, 2, 1, 0},
  };
  unsigned slot = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int32_t type = c.vt6461 ? XPB_VT6461 : XPB_VT6442;
    // Starts each case with all registers at 0 and no cleared words counted. The model keeps a
    // pointer to this one object, so the checks below see the state the scan left behind.
    slave_fw = {c.vt6461, c.vt6461 ? 0xD0000000u : 0xE9000000u, c.word, {}, 0};
    sim_xpb_slot_set(slot, slave_fw.id, type);
    sim_xpb_model_set(slot, &slave_fw_ops, nullptr, &slave_fw);
    vcm_module_descriptor_struct* group =
        vcm_module_register(0x3200 + static_cast<int>(slot), nullptr, c.what, 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
    ASSERT_NE(group, nullptr);
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(group)));
    EXPECT_EQ(slot_list[2 * slot], type);
    if (!c.vt6461) { EXPECT_EQ(slave_fw.zeroed, 8191u) << "every word and the version cell cleared first"; }
    auto* board = child_of(group, c.vt6461 ? 16409 : 16408);
    ASSERT_NE(board, nullptr);
    auto* fw = child_of(board, c.vt6461 ? 13059 : 13058);
    ASSERT_NE(fw, nullptr);
    EXPECT_STREQ(const_cast<const char*>(fw->name), c.vt6461 ? "VT6461 slave firmware" : "VT6442 CAN slave firmware");
    EXPECT_EQ(fw->version_major, c.major);
    EXPECT_EQ(fw->version_minor, c.minor);
    EXPECT_EQ(fw->version_sub, c.sub);
    EXPECT_EQ(fw->status, c.status);
    EXPECT_EQ(fw->user_word, c.user);
    ASSERT_EQ(fw->data_size, 20u);
    auto* block = static_cast<const uint32_t*>(vcm_memory_ptr_get(fw));
    EXPECT_EQ(block[0], c.slave);
    EXPECT_EQ(block[1], xpb_slot_form_base(slot));
    // Without an answer there is no record and the second word is 0, but the registry entry exists
    // all the same, with status 2.
    if (c.word == 0) {
      EXPECT_EQ(slot_list[2 * slot + 1], 0);
    } else {
      ASSERT_NE(slot_list[2 * slot + 1], 0);
      auto* rec = reinterpret_cast<const uint32_t*>(static_cast<uintptr_t>(0x07FF0000u + slot_list[2 * slot + 1]));
      // The record's first word has the major number in its top byte and the minor in the next, so
      // 2.9 begins with 0x0209.
      EXPECT_EQ(rec[0] >> 24, c.major);
      EXPECT_EQ(rec[0] >> 16 & 0xFFu, c.minor);
      EXPECT_EQ(rec[2], c.slave);
    }
    EXPECT_EQ(slave_fw.regs[c.vt6461 ? 0x30 / 4 : 0x10 / 4], 0u) << "the version port closed again";
    const uint32_t sb = xpb_slot_form_base(slot);
    // The readers called directly give the raw word, or 0 when nobody answers, and they too must
    // leave the port closed.
    EXPECT_EQ(c.vt6461 ? xpbscan_get_6461fw_version(sb) : xpbscan_get_6442fw_version(sb), c.word);
    EXPECT_EQ(slave_fw.regs[c.vt6461 ? 0x30 / 4 : 0x10 / 4], 0u);
    ++slot;
  }
}

// The LIN board's simulator model: its firmware restarts when the reader releases it from
// reset and answers in dual-port word 0 (burn count in word 1), reached through the board's
// address and data ports.
TEST_F(Scan, LinFirmwareGivesItsEntryAndLeavesTheBoardInReset) {
  // 1 + 16 + 768 + 2048 = 2833, or 0xB11.
  const uint32_t slave_word = 1 | 2 << 3 | 6 << 7 | 1 << 11;  // 1.6.2 release, standard slave
  const uint32_t user_word = 2 << 3 | 6 << 7 | 1 << 11;       // 1.6.2 release, user firmware
  // The beta has no sub number, so its entry reads 1.7.0 with the type set to beta.
  const uint32_t beta_word = 1 << 1 | 7 << 7 | 1 << 11;       // 1.7 beta
  struct Case {
    const char* what;
    uint32_t word, burns;
    unsigned major, minor, sub, type, status;
    uint32_t slave;
  };
  const Case cases[] = {
      {"slave", slave_word, 4, 1, 6, 2, VCM_TYPE_RELEASE, 1, 1},
      {"user", user_word, 9, 1, 6, 2, VCM_TYPE_RELEASE, 1, 0},
      {"beta", beta_word, 1, 1, 7, 0, VCM_TYPE_BETA, 1, 0},
      {"silent", 0, 0, 0, 0, 0, 0, 2, 0},
  };
  const uint32_t id = 0xED030000u | 2u << 9 | 1u << 1;  // revision 2.1
  unsigned slot = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_xpb_slot_set(slot, id, XPB_VT6450);
    const sim_vt6450_firmware fw = {c.word, c.burns, 0, nullptr, nullptr};
    ASSERT_EQ(sim_xpb_vt6450_set(slot, &fw), 0);
    // Running, line 5, boot from the memory, transceiver held: the scan finds it started.
    sim_reg_write32(xpb_slot_form_base(slot) + 0x0C, 0x6D);
    sim_xpb_vt6450_dpmem(slot)[0] = 0x1234;  // a stale cell is no answer
    vcm_module_descriptor_struct* group =
        vcm_module_register(0x3300 + static_cast<int>(slot), nullptr, c.what, 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
    ASSERT_NE(group, nullptr);
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(group)));
    EXPECT_EQ(slot_list[2 * slot], XPB_VT6450);
    // The LIN firmware appears only in the registry; its second list word stays 0 even when the
    // version was read.
    EXPECT_EQ(slot_list[2 * slot + 1], 0);
    auto* board = child_of(group, 16414);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->version_major, 2u);
    EXPECT_EQ(board->version_minor, 1u);
    EXPECT_EQ(board->user_word, xpb_fast_form_base(slot));
    auto* entry = child_of(board, 13060);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(const_cast<const char*>(entry->name), "VT6450 LIN slave firmware");
    EXPECT_EQ(entry->version_major, c.major);
    EXPECT_EQ(entry->version_minor, c.minor);
    EXPECT_EQ(entry->version_sub, c.sub);
    // A silent firmware has no type to compare.
    if (c.word) { EXPECT_EQ(entry->version_type, c.type); }
    EXPECT_EQ(entry->status, c.status);
    ASSERT_EQ(entry->data_size, 20u);
    auto* block = static_cast<const uint32_t*>(vcm_memory_ptr_get(entry));
    // The slave flag, the fast address and the burn count, followed by two words that must be 0.
    EXPECT_EQ(std::vector<uint32_t>(block, block + 5),
              (std::vector<uint32_t>{c.slave, xpb_fast_form_base(slot), c.burns, 0, 0}));
    // Start state (line and bit 7 cleared), then held in reset with the other bits kept.
    EXPECT_EQ(sim_xpb_vt6450_control(slot), 0x60u);
    EXPECT_EQ(sim_xpb_vt6450_dpmem(slot)[0], c.word) << "the cell cleared before the release";
    ++slot;
  }

  // At exit only the start state: the firmware keeps running and its cells stay as they are.
  const sim_vt6450_firmware fw = {slave_word, 4, 0, nullptr, nullptr};
  sim_xpb_slot_set(slot, id, XPB_VT6450);
  ASSERT_EQ(sim_xpb_vt6450_set(slot, &fw), 0);
  sim_reg_write32(xpb_slot_form_base(slot) + 0x0C, 0x6D);
  // A marker that would be gone if the scan cleared the version cell or restarted the firmware.
  sim_xpb_vt6450_dpmem(slot)[0] = 0xAAAA;
  vIoBoardInitOrVcmRegister(0, slot * 16, 0, 0);
  // 0x6D without its line bits; bit 3 stays set, so the firmware has not been stopped.
  EXPECT_EQ(sim_xpb_vt6450_control(slot), 0x68u);
  EXPECT_EQ(sim_xpb_vt6450_dpmem(slot)[0], 0xAAAAu);
}

// The VT6475's module positions: a position answers its module id at fast +0xFFF0 and its
// version at +0xFFF8 (64 KiB apart per position) only while the fast window is open and its
// bit 3 + p of +0x0C selects it; a position without a module answers all ones.
struct ComBoard {
  uint32_t id, control, window_closed;
  uint16_t module[4], version[4];
  // Counts module id reads that reached a selected position through the open window; reads made in
  // any other state do not count.
  unsigned probes;
};
ComBoard com;
uint32_t com_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<ComBoard*>(ctx);
  return off == 0x3C ? b->id : off == 0x0C ? b->control : 0;
}
void com_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  auto* b = static_cast<ComBoard*>(ctx);
  if (off == 0x3C) b->window_closed = value & 1u;
  if (off == 0x0C) b->control = value;
}
uint32_t com_fast_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<ComBoard*>(ctx);
  // Each position covers 64 KiB, so the upper half of the offset is its number. Position 2 starts
  // at 0x20000 and needs bit 5 of the control word.
  const uint32_t p = off >> 16;
  if (b->window_closed || p > 3 || !(b->control & 1u << (3 + p))) return 0;
  // The comma counts the probe first and then returns the module id.
  if ((off & 0xFFFFu) == 0xFFF0u) return ++b->probes, b->module[p];
  if ((off & 0xFFFFu) == 0xFFF8u) return b->version[p];
  return 0;
}
// Ignores the write. The fast windows of the VT6522 and VT6523 models below use it too.
void com_fast_write(void*, uint32_t, uint32_t, unsigned) {}
const sim_device_ops com_ops = {com_read, com_write};
const sim_device_ops com_fast_ops = {com_fast_read, com_fast_write};

TEST_F(Scan, AVt6475NamesItsComModulesByPosition) {
  const unsigned slot = 6;
  const uint32_t id = 0xED0D0000u | 1u << 9 | 3u << 1;
  // Positions 0 and 2 hold a VT6455 (1.2.3 and 2.0.5), position 3 another module, 1 none.
  com = {id, 0x87, 0, {0x1937, 0xFFFF, 0x1937, 0x1234}, {0x123, 0xFFFF, 0x205, 0x111}, 0};
  sim_xpb_slot_set(slot, id, XPB_VT6475);
  sim_xpb_model_set(slot, &com_ops, &com_fast_ops, &com);
  record(slot);
  EXPECT_EQ(slot_list[2 * slot], XPB_VT6475);
  EXPECT_EQ(com.probes, 4u);
  EXPECT_EQ(com.control, 0x80u) << "start state, every position deselected again";
  EXPECT_EQ(com.window_closed, 1u);
  vcm_module_descriptor_struct* board = nullptr;
  // The group may hold boards of earlier tests, so the search goes by the fast address as well as
  // the id.
  for (auto* e = vcm_entry_at(parent->first_child); e; e = vcm_entry_at(e->next_sibling))
    if (e->id == 16424 && e->user_word == xpb_fast_form_base(slot)) board = e;
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->version_major, 1u);
  EXPECT_EQ(board->version_minor, 3u);
  struct Module {
    uint32_t user;
    unsigned major, minor, sub;
  };
  std::vector<Module> got;
  for (auto* e = vcm_entry_at(board->first_child); e; e = vcm_entry_at(e->next_sibling)) {
    // Both modules have the same id and name; only the user word tells them apart.
    EXPECT_EQ(e->id, 16425);
    EXPECT_STREQ(const_cast<const char*>(e->name), "COM Module VT6455");
    got.push_back({e->user_word, e->version_major, e->version_minor, e->version_sub});
  }
  // Two of the four positions count: 0xFFFF is an empty one and 0x1234 is not a known module.
  ASSERT_EQ(got.size(), 2u);
  // Sorted by user word, so the checks do not depend on the order in which the registry links the
  // children.
  std::sort(got.begin(), got.end(), [](const Module& a, const Module& b) { return a.user < b.user; });
  EXPECT_EQ(got[0].user, 0x1937u);
  // The position stands above the module id: 2 * 0x10000 + 0x1937.
  EXPECT_EQ(got[1].user, 0x21937u);
  EXPECT_EQ((std::vector<unsigned>{got[0].major, got[0].minor, got[0].sub}), (std::vector<unsigned>{1, 2, 3}));
  EXPECT_EQ((std::vector<unsigned>{got[1].major, got[1].minor, got[1].sub}), (std::vector<unsigned>{2, 0, 5}));

  // At exit the probe runs without entries.
  com.probes = 0;
  // Puts the line bits back, so that the clearing at exit can be seen again.
  com.control = 0x87;
  vIoBoardInitOrVcmRegister(0, slot * 16, 0, 0);
  EXPECT_EQ(com.probes, 4u);
  EXPECT_EQ(com.control, 0x80u);
  EXPECT_EQ(com.window_closed, 1u);
}

// The VT6522: +0x0C bit 4 set while its FPGA is configured; through the open fast window the
// FPGA's version (fast +0x210810), its description (fast +0x210700, 256 bytes) and the
// piggy-back word (fast +0x21080C: bits 28-29 both set when a module is fitted).
struct Fpga {
  uint32_t id, busy, window_closed, version, piggy;
  char text[256];
};
Fpga fpga;
uint32_t fpga_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<Fpga*>(ctx);
  return off == 0x3C ? b->id : off == 0x0C ? (b->busy ? 0x10u : 0u) : 0u;
}
// Only bit 0 of a write to the id register matters: 1 closes the fast window, 0 opens it.
void fpga_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  if (off == 0x3C) static_cast<Fpga*>(ctx)->window_closed = value & 1u;
}
uint32_t fpga_fast_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<Fpga*>(ctx);
  if (b->window_closed) return 0;
  if (off == 0x210810) return b->version;
  if (off == 0x21080C) return b->piggy;
  if (off >= 0x210700 && off < 0x210800) {
    uint32_t w;
    // Copies the four bytes at this place in the text. The description is read word by word, and
    // the last word, at 0x2107FC, covers bytes 252 to 255.
    std::memcpy(&w, b->text + (off - 0x210700), 4);
    return w;
  }
  return 0;
}
const sim_device_ops fpga_ops = {fpga_read, fpga_write};
const sim_device_ops fpga_fast_ops = {fpga_fast_read, com_fast_write};

TEST_F(Scan, AVt6522RecordsItsFpgaAndPiggyBackModule) {
  const uint32_t id = 0xED0C0000u | 2u << 9 | 4u << 1;  // revision 2.4
  struct Case {
    const char* what;
    uint32_t busy, piggy;
    unsigned status;
    bool children;
    unsigned piggy_major, piggy_minor, piggy_sub;
  };
  // The word 0x30070809 has bits 28 and 29 set and gives 7.8.9 from its low three bytes.
  // 0x20070809 has only bit 29, so the module's entry is still made, but with version 0.0.0. A
  // board that stays busy gets no children at all.
  const Case cases[] = {
      {"still configuring", 1, 0x30070809u, 2, false, 0, 0, 0},
      {"piggy-back fitted", 0, 0x30070809u, 1, true, 7, 8, 9},
      {"one bit of the piggy-back word", 0, 0x20070809u, 1, true, 0, 0, 0},
      {"piggy-back word never ready", 0, 0x00070809u, 1, true, 0, 0, 0},
  };
  const unsigned slot = 8;
  int group_id = 0x3400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The version is one number to a byte with the sub number lowest: 0x00030201 is 3.2.1. The
    // rest of the text is zero, which the comparison over all 256 bytes needs.
    fpga = {id, c.busy, 0, 0x00030201u, c.piggy, {}};
    std::snprintf(fpga.text, sizeof fpga.text, "FPGA design of %s", c.what);
    sim_xpb_slot_set(slot, id, XPB_VT6522);
    sim_xpb_model_set(slot, &fpga_ops, &fpga_fast_ops, &fpga);
    vcm_module_descriptor_struct* group =
        vcm_module_register(group_id++, nullptr, c.what, 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
    ASSERT_NE(group, nullptr);
    // Both the busy FPGA and the piggy-back word that never becomes ready are waited for, and
    // these waits need a clock that moves.
    sim_clock_set_read_increment(1000);
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(group)));
    sim_clock_set_read_increment(0);
    EXPECT_EQ(slot_list[2 * slot], XPB_VT6522);
    auto* board = child_of(group, 16420);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->status, c.status);
    // While the FPGA is busy not even the revision from the id, 2.4, is recorded.
    EXPECT_EQ(board->version_major, c.busy ? 0u : 2u);
    EXPECT_EQ(board->version_minor, c.busy ? 0u : 4u);
    EXPECT_EQ(board->user_word, xpb_fast_form_base(slot));
    ASSERT_EQ(board->data_size, 16u);
    EXPECT_STREQ(static_cast<const char*>(vcm_memory_ptr_get(board)), "XC3S4000");
    // The model starts with the window open (0). It must be closed after the FPGA was read, and a
    // board that stayed busy shows no closing write.
    EXPECT_EQ(fpga.window_closed, c.children ? 1u : 0u);
    auto* fw = child_of(board, 16422);
    auto* piggy = child_of(board, 16421);
    ASSERT_EQ(fw != nullptr, c.children);
    ASSERT_EQ(piggy != nullptr, c.children);
    if (!c.children) continue;
    EXPECT_STREQ(const_cast<const char*>(fw->name), "FPGA Firmware Version");
    EXPECT_EQ((std::vector<unsigned>{fw->version_major, fw->version_minor, fw->version_sub}),
              (std::vector<unsigned>{3, 2, 1}));
    ASSERT_EQ(fw->data_size, 256u);
    EXPECT_EQ(std::memcmp(vcm_memory_ptr_get(fw), fpga.text, 256), 0);
    EXPECT_STREQ(const_cast<const char*>(piggy->name), "Piggy-Back Module");
    EXPECT_EQ((std::vector<unsigned>{piggy->version_major, piggy->version_minor, piggy->version_sub}),
              (std::vector<unsigned>{c.piggy_major, c.piggy_minor, c.piggy_sub}));
  }
}

// The VT6523: +0x20 its FPGA's state (bit 0 busy, bit 7 fault, bit 8 loaded), +0x34 the
// piggy-back word (bit 31 alone: fitted); through the open fast window the application's
// version (fast +0x200), description (fast +0x000, 256 bytes) and two words at +0x1C0/+0x1C4.
struct Vt6523 {
  uint32_t id, state, piggy, window_closed, version, words[2];
  char text[256];
};
Vt6523 vt6523;
uint32_t vt6523_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<Vt6523*>(ctx);
  return off == 0x3C ? b->id : off == 0x20 ? b->state : off == 0x34 ? b->piggy : 0u;
}
void vt6523_write(void* ctx, uint32_t off, uint32_t value, unsigned) {
  if (off == 0x3C) static_cast<Vt6523*>(ctx)->window_closed = value & 1u;
}
// With the window closed everything reads 0. Of the open offsets, those below 0x100 are the
// description and the others not named here give 0.
uint32_t vt6523_fast_read(void* ctx, uint32_t off, unsigned) {
  auto* b = static_cast<Vt6523*>(ctx);
  if (b->window_closed) return 0;
  if (off == 0x200) return b->version;
  // Offset 0x1C0 gives index 0 and 0x1C4 index 1.
  if (off == 0x1C0 || off == 0x1C4) return b->words[(off - 0x1C0) / 4];
  uint32_t w = 0;
  if (off < 0x100) std::memcpy(&w, b->text + off, 4);
  return w;
}
const sim_device_ops vt6523_ops = {vt6523_read, vt6523_write};
const sim_device_ops vt6523_fast_ops = {vt6523_fast_read, com_fast_write};

TEST_F(Scan, AVt6523RecordsItsFpgaApplicationAndPiggyBackModule) {
  // major goes into the id as the board revision and decides which part name is expected; 7
  // belongs to none and gives "unknown".
  struct Case {
    const char* what;
    unsigned major;
    uint32_t state, piggy;
    const char* part;
    unsigned status;
    bool loaded;
    unsigned piggy_major;
  };
  // State 0x180 is loaded with the fault bit: the wait ends with status 1, but the application is
  // not read. 0x101 stays busy and ends with status 2. In the piggy-back word bit 30 must be
  // clear, so 0xC5060708 counts as no module although bit 31 is set.
  const Case cases[] = {
      {"loaded, piggy-back fitted", 1, 0x100, 0x85060708u, "XC5VLX85T", 1, true, 6},
      {"never loaded, piggy-back answers bit 30", 3, 0, 0xC5060708u, "XC5VSX95T", 2, false, 0},
      {"configuration fault", 4, 0x180, 0x85060708u, "XC5VLX50T", 1, false, 6},
      {"still busy", 7, 0x101, 0, "unknown", 2, false, 0},
  };
  const unsigned slot = 10;
  int group_id = 0x3500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t id = 0xED0F0000u | c.major << 9 | 2u << 1;
    // The version's top byte is a patch number, so 0x2A030201 is 3.2.1 with patch 0x2A.
    vt6523 = {id, c.state, c.piggy, 0, 0x2A030201u, {0xABCD, 0x12345678}, {}};
    std::snprintf(vt6523.text, sizeof vt6523.text, "application of %s", c.what);
    sim_xpb_slot_set(slot, id, XPB_VT6523);
    sim_xpb_model_set(slot, &vt6523_ops, &vt6523_fast_ops, &vt6523);
    vcm_module_descriptor_struct* group =
        vcm_module_register(group_id++, nullptr, c.what, 0, 0, 0, 0, 0, 0, 0, VCM_KIND_GROUP);
    ASSERT_NE(group, nullptr);
    sim_clock_set_read_increment(1000);
    vIoBoardInitOrVcmRegister(1, slot * 16, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(slot_list)),
                              static_cast<uint32_t>(reinterpret_cast<uintptr_t>(group)));
    sim_clock_set_read_increment(0);
    EXPECT_EQ(slot_list[2 * slot], XPB_VT6523);
    auto* board = child_of(group, 16426);
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board->version_major, c.major);
    EXPECT_EQ(board->version_minor, 2u);
    EXPECT_EQ(board->status, c.status);
    ASSERT_EQ(board->data_size, 16u);
    EXPECT_STREQ(static_cast<const char*>(vcm_memory_ptr_get(board)), c.part);
    auto* fw = child_of(board, 16428);
    auto* app = child_of(board, 16429);
    auto* piggy = child_of(board, 16427);
    // The three child entries exist in every state, unlike on the VT6522; without an application
    // they hold zeros and a fixed text.
    ASSERT_TRUE(fw && app && piggy);
    EXPECT_STREQ(const_cast<const char*>(fw->name), "FPGA Firmware Version");
    EXPECT_EQ((std::vector<unsigned>{fw->version_major, fw->version_minor, fw->version_sub, fw->version_patch}),
              c.loaded ? (std::vector<unsigned>{3, 2, 1, 0x2A}) : (std::vector<unsigned>{0, 0, 0, 0}));
    EXPECT_STREQ(const_cast<const char*>(app->name), "FPGA Application");
    // 256 bytes of description and 20 for the number after it, whose 18 characters and closing
    // null fit in there.
    ASSERT_EQ(app->data_size, 276u);
    const auto* block = static_cast<const char*>(vcm_memory_ptr_get(app));
    EXPECT_STREQ(block, c.loaded ? vt6523.text : "No FPGA application loaded.");
    // The two words are printed as one number, the one at 0x1C0 first, so 0xABCD becomes the upper
    // half.
    EXPECT_STREQ(block + 256, c.loaded ? "0x0000ABCD12345678" : "0x0000000000000000");
    EXPECT_EQ(vt6523.window_closed, c.loaded ? 1u : 0u);
    EXPECT_STREQ(const_cast<const char*>(piggy->name), "Piggy-Back Module");
    EXPECT_EQ(piggy->version_major, c.piggy_major);
    // The patch number comes from the top byte below the two flag bits: 0x85 without bit 31 is 5.
    EXPECT_EQ(piggy->version_patch, c.piggy_major ? 5u : 0u);
  }
}

}  // namespace
