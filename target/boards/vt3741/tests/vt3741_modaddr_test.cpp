// VT3741 module addressing against the module-window model: the window rule and the BATs,
// the refusal of a third window, the tables, interrupt lines from the I/O configuration on
// both generations, module ordinals, class re-tagging and the dual-port memory callbacks
// through the access log, with a module model answering in one slot through every window.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"
#include "zpr_sim_modwin3741.h"

namespace {

// Status last handed to the exit hook; -1 means that the hook has not been called.
int exited = -1;
// Unlike exit, this returns, so the code under test runs on after a refusal and a test can check
// what it left untouched.
void take_exit(int status) { exited = status; }

// A module's dual-port memory: words by offset from the module address.
struct DpmModel {
  std::map<uint32_t, uint16_t> words;
  // Looks the offset up with find, so that reading a word that was never written gives 0 and adds
  // no entry to the map.
  static uint32_t read(void *ctx, uint32_t off, unsigned) {
    auto &w = static_cast<DpmModel *>(ctx)->words;
    auto it = w.find(off);
    return it == w.end() ? 0u : it->second;
  }
  static void write(void *ctx, uint32_t off, uint32_t value, unsigned) {
    static_cast<DpmModel *>(ctx)->words[off] = static_cast<uint16_t>(value);
  }
};
const sim_vt3741_module_ops dpm_ops = {DpmModel::read, DpmModel::write};

// Takes the accesses logged since the last clear, oldest first; the buffer is filled at full size
// and then cut to the count the model returns.
std::vector<sim_vt3741_access> access_log() {
  std::vector<sim_vt3741_access> v(4096);
  v.resize(sim_vt3741_access_log(v.data(), 4096));
  return v;
}

// The I/O configuration section, the address tables, the descriptors and the BATs outlive a test.
// A test fills the section with fit() and map(), calls the init functions, which read it, and
// TearDown puts the shared state back.
class Vt3741Modaddr : public ::testing::Test {
 protected:
  void SetUp() override {
    // The size is in bytes, two for each 16-bit element.
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    version = vt3741_cfg_section->version;
    revision = vt3741_cfg_section->revision;
    exited = -1;
    vt3741_exit = take_exit;
    sim_vt3741_access_log_clear();
  }
  void TearDown() override {
    vt3741_exit = exit;
    vt3741_cfg_section->version = version;
    vt3741_cfg_section->revision = revision;
    // Every slot back in window 2, where the descriptors of later tests expect it.
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    for (unsigned s = 0; s < 16; ++s) vt3741_IO_cfg_section[ZPR_VT3741_IO_ACCESS + s] = 2;
    vt3741_init_module_address();
    // Removes the class 2 entries just written, so that the descriptors are rebuilt from an empty
    // section and the next test starts with one.
    std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
    vt3741_init_int_descriptor();
    // An attached model is a local of its test, so the simulator must not keep the pointer to it.
    for (unsigned s = 0; s < 16; ++s) sim_vt3741_module_attach(s, nullptr, nullptr);
  }
  static void fit(unsigned slot, uint16_t type, uint16_t variant, uint16_t access_class) {
    vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] = type;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] = variant;
    vt3741_IO_cfg_section[ZPR_VT3741_IO_ACCESS + slot] = access_class;
  }
  static void map(unsigned slot, uint32_t bits) {
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_LO + slot] = static_cast<uint16_t>(0xAB00u | (bits & 0xFFu));
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_MID + slot] = static_cast<uint16_t>((bits >> 8) & 0xFFu);
    vt3741_IO_cfg_section[ZPR_VT3741_IO_MAP_HI + slot] = static_cast<uint16_t>((bits >> 16) & 0xFFu);
  }
  // Revisions 19 and 20 of version 1 lie on the two sides of the generation limit.
  static void generation(bool newer) {
    vt3741_cfg_section->version = 1;
    vt3741_cfg_section->revision = newer ? 20 : 19;
  }
  uint32_t version = 0, revision = 0;
};

TEST_F(Vt3741Modaddr, AddressAndSlotArithmetic) {
  // 0x18000000 + 0x01E00000 + 0x06000006 is 0x1FE00006. Slot 15 is the highest, and its offset
  // still does not carry into the window's part, so the slot can be read back from the address.
  EXPECT_EQ(VT3741_MODULE_ADDRESS(3, 15), 3u * 0x8000000u + 15u * 0x200000u + 0x6000006u);
  EXPECT_EQ(VT3741_MODULE_SLOT(VT3741_MODULE_ADDRESS(3, 15)), 15u);
  EXPECT_EQ(VT3741_MODULE_ADDRESS(2, 0), 0x16000006u);
}

// Classes 0 and 1 share window 1 and class 2 takes window 2. The tables are indexed by the
// module's ordinal within its kind, not by its slot: the one module of type 64 sits in slot 4 and
// is entry 0.
TEST_F(Vt3741Modaddr, ClassesUpToTwoUseWindowsOneAndTwoAndPointTheBatsAtThem) {
  fit(0, 48, 1, 0);
  fit(1, 48, 1, 2);
  fit(2, 48, 1, 1);
  fit(4, 64, 1, 2);
  vt3741_init_module_address();
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(dio_tp1_address_table[0], VT3741_MODULE_ADDRESS(1, 0));
  EXPECT_EQ(dio_tp1_address_table[1], VT3741_MODULE_ADDRESS(2, 1));
  EXPECT_EQ(dio_tp1_address_table[2], VT3741_MODULE_ADDRESS(1, 2));
  EXPECT_EQ(dio_tp1_address_table[3], 3u);  // past the last module: its own index
  EXPECT_EQ(can_tp1_address_table[0], 0x16000006u + 4u * 0x200000u);
  EXPECT_EQ(can_tp1_address_table[1], 1u);
  EXPECT_EQ(adc_tp1_address_table[7], 7u);
  EXPECT_EQ(vt3741_slot_module_address(4), can_tp1_address_table[0]);

  // In a BAT entry of the log, width holds the BAT's number, address its upper word and value its
  // lower word. The order matters too: BAT 2 gets the lower window before BAT 3 gets the higher
  // one.
  std::vector<sim_vt3741_access> bats;
  for (const auto &a : access_log())
    if (a.kind == SIM_VT3741_LOG_BAT) bats.push_back(a);
  ASSERT_EQ(bats.size(), 2u);
  EXPECT_EQ(bats[0].width, 2u);
  EXPECT_EQ(bats[0].address, 0x0E0003FFu);  // block and the firmware's length and valid bits
  EXPECT_EQ(bats[0].value, 0x0E00002Au);
  EXPECT_EQ(bats[1].width, 3u);
  EXPECT_EQ(bats[1].address, 0x160003FFu);
  EXPECT_LT(bats[0].order, bats[1].order);
}

TEST_F(Vt3741Modaddr, ClassesThreeAndFiveTakeTheirOwnWindows) {
  fit(0, 16, 1, 3);
  fit(1, 16, 1, 5);
  vt3741_init_module_address();
  EXPECT_EQ(exited, -1);
  EXPECT_EQ(adc_tp1_address_table[0], VT3741_MODULE_ADDRESS(3, 0));
  EXPECT_EQ(adc_tp1_address_table[1], VT3741_MODULE_ADDRESS(5, 1));
  uint32_t upper = 0, lower = 0;
  sim_vt3741_dbat_read(2, &upper, &lower);
  // A window spans 16 slots of 0x200000 bytes, which is 32 MB, so the mask 0xFE000000 leaves its
  // base: 3 x 0x8000000 + 0x6000000 is 0x1E000000.
  EXPECT_EQ(upper & 0xFE000000u, 0x1E000000u);
  sim_vt3741_dbat_read(3, &upper, &lower);
  EXPECT_EQ(upper & 0xFE000000u, 0x2E000000u);
  EXPECT_EQ(upper & 0x1FFFFu, 0x3FFu);
  // The interrupt descriptors carry the address the drivers use, not window 2's.
  map(0, 1u << 4);
  map(1, 1u << 5);
  // Has to follow vt3741_init_module_address(), whose windows decide the addresses expected in the
  // descriptors.
  vt3741_init_int_descriptor();
  EXPECT_EQ(vt3741_get_int_descriptor_ptr(5)->module_address, VT3741_MODULE_ADDRESS(3, 0));
  EXPECT_EQ(vt3741_get_int_descriptor_ptr(6)->module_address, VT3741_MODULE_ADDRESS(5, 1));
}

// Two BATs can map two windows. Classes 3, 5 and 1 need three, so the initialisation must stop
// with message 1002 before it writes a table.
TEST_F(Vt3741Modaddr, AThirdAccessClassIsRefused) {
  fit(0, 16, 1, 3);
  fit(1, 16, 1, 5);
  fit(2, 48, 3, 1);  // would go into window 3 unseen
  // A marker that no module address or index equals, so that an entry written before the refusal
  // would show.
  for (unsigned n = 0; n < 16; ++n) adc_tp1_address_table[n] = 0xDEADu;
  vt3741_init_module_address();
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(vt3741_last_msg_number, 1002);
  EXPECT_EQ(adc_tp1_address_table[0], 0xDEADu);
  // Empty slots and classes 0 and 1 together do not count as more windows.
  std::memset(vt3741_IO_cfg_section, 0, 2 * ZPR_VT3741_IO_ELEMENTS);
  exited = -1;
  fit(0, 16, 1, 0);
  fit(1, 16, 1, 1);
  fit(2, 16, 1, 2);
  vt3741_init_module_address();
  EXPECT_EQ(exited, -1);
}

TEST_F(Vt3741Modaddr, InterruptLinesFromTheSlotsMapOnBothGenerations) {
  struct Case {
    bool newer;
    uint32_t bits;
    int rc;
    uint16_t first, count, second;
  };
  const Case cases[] = {
      {true, 1u << 3, 0, 4, 1, 0},
      {false, 1u << 3, 0, 4, 1, 0},
      {true, 0x7u, 5, 0, 0, 0},  // lines 1 to 3 are never a module's
      {false, 0, 5, 0, 0, 0},
      {true, (1u << 5) | (1u << 20), 0, 6, 2, 21},
      {false, (1u << 5) | (1u << 20), 0, 6, 1, 0},  // the high byte is newer hardware's
      {false, 1u << 20, 5, 0, 0, 0},
      {true, 1u << 23, 0, 24, 1, 0},
  };
  const uint32_t module = VT3741_MODULE_ADDRESS(2, 6);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "newer " << c.newer << " bits 0x" << std::hex << c.bits);
    generation(c.newer);
    map(6, c.bits);
    // The start values tell a written result from an untouched one: on failure line and count
    // become 0, while the lookup by index leaves its output at 77.
    uint16_t line = 99, count = 99, second = 77;
    EXPECT_EQ(vt3741_get_hw_interrupt(module, 0, 0, &line), c.rc);
    EXPECT_EQ(line, c.first);
    EXPECT_EQ(vt3741_get_hw_interrupt_count(module, &count), c.rc);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(vt3741_get_hw_interrupt_by_index(module, 2, &second), c.second ? 0 : 5);
    EXPECT_EQ(second, c.second ? c.second : 77);
    // Indexes count from 1, so 0 is refused even where the slot has lines.
    EXPECT_EQ(vt3741_get_hw_interrupt_by_index(module, 0, &second), 5);
  }
}

// The ordinal is one more than the number of modules of the same type and variant in lower slots;
// the given slot itself need not hold one. Slots 1 and 5 match here, so slot 0 gives 1, slot 5
// gives 2 and slot 16, past the last, gives 3.
TEST_F(Vt3741Modaddr, ModuleOrdinalsCountTheLowerSlotsOfTheKind) {
  fit(1, 64, 1, 2);
  fit(3, 64, 2, 2);
  fit(5, 64, 1, 2);
  EXPECT_EQ(vt3741_get_current_module_number(64, 1, 0), 1);
  EXPECT_EQ(vt3741_get_current_module_number(64, 1, 1), 1);
  EXPECT_EQ(vt3741_get_current_module_number(64, 1, 5), 2);
  EXPECT_EQ(vt3741_get_current_module_number(0x140, 1, 16), 3);  // the low byte of the type
  EXPECT_EQ(vt3741_get_current_module_number(64, 2, 16), 2);
}

// The low byte of the new type (0x140 gives 64) and the variant must match the descriptor before
// the full type is stored. Result 7 is a mismatch, which changes nothing, and 5 a slot without an
// interrupt line.
TEST_F(Vt3741Modaddr, VirtualClassRetagsOnlyAMatchingDescriptor) {
  generation(true);
  map(3, 1u << 6);  // line 7
  const uint32_t module = VT3741_MODULE_ADDRESS(2, 3);
  VtIntDescriptor *d = vt3741_get_int_descriptor_ptr(7);
  const VtIntDescriptor saved = *d;
  d->module_type = 64;
  d->variant = 1;
  EXPECT_EQ(vt3741_virtual_class_set(module, 0x140, 2), 7);
  EXPECT_EQ(d->module_type, 64);
  EXPECT_EQ(vt3741_virtual_class_set(module, 0x140, 1), 0);
  EXPECT_EQ(d->module_type, 0x140);
  map(3, 0);
  EXPECT_EQ(vt3741_virtual_class_set(module, 0x140, 1), 5);
  *d = saved;
}

TEST_F(Vt3741Modaddr, DpmCallbacksReachTheSlotsModelThroughEveryWindow) {
  DpmModel model;
  ASSERT_EQ(sim_vt3741_module_attach(9, &dpm_ops, &model), 0);
  void *const module = reinterpret_cast<void *>(static_cast<uintptr_t>(VT3741_MODULE_ADDRESS(2, 9)));
  struct Case {
    uint32_t index, bank;
  };
  const Case singles[] = {{0, 0}, {1, 0}, {0, 1}, {3, 2}, {60, 5}};
  for (const Case &c : singles) {
    sim_vt3741_access_log_clear();
    const uint16_t v = static_cast<uint16_t>(0x1200u + c.index * 16u + c.bank);
    vt3741_dpm_write_fcn(module, c.index, c.bank, 0xABCD0000u | v);  // only 16 bits go out
    EXPECT_EQ(vt3741_dpm_read_fcn(module, c.index, c.bank), v);
    const auto log = access_log();
    ASSERT_EQ(log.size(), 2u);
    // An index step is 4 bytes and a bank step 8, counted from the module address: index 3 in bank
    // 2 lies at 12 + 16 = 28.
    const uint32_t at = VT3741_MODULE_ADDRESS(2, 9) + 4u * c.index + 8u * c.bank;
    EXPECT_EQ(log[0].kind, SIM_VT3741_LOG_WRITE);
    EXPECT_EQ(log[0].address, at);
    EXPECT_EQ(log[0].value, v);
    EXPECT_EQ(log[0].width, 16u);
    EXPECT_EQ(log[1].kind, SIM_VT3741_LOG_READ);
    EXPECT_EQ(log[1].address, at);
    EXPECT_EQ(model.words[4u * c.index + 8u * c.bank], v);
  }

  // Blocks of 0 to 9 words: the unrolled part and the rest, word k at 8 x k.
  for (uint32_t n = 0; n < 10; ++n) {
    std::vector<uint16_t> src(n), dst(n, 0xFFFF);
    // The values differ between rounds as well as between words, so data left in the model by a
    // shorter block cannot pass for the new one.
    for (uint32_t k = 0; k < n; ++k) src[k] = static_cast<uint16_t>(0x5000u + n * 32u + k);
    sim_vt3741_access_log_clear();
    vt3741_dpm_block_write_fcn(module, 30, n, src.data());
    // The same slot seen through window 5: what was written through window 2 must be read back
    // here.
    const void *alias = reinterpret_cast<void *>(static_cast<uintptr_t>(VT3741_MODULE_ADDRESS(5, 9)));
    vt3741_dpm_block_read_fcn(const_cast<void *>(alias), 30, n, dst.data(), 0);
    EXPECT_EQ(dst, src) << n << " words";
    const auto log = access_log();
    // Also covers n = 0, where neither callback may touch the bus.
    ASSERT_EQ(log.size(), 2u * n);
    for (uint32_t k = 0; k < n; ++k) {
      EXPECT_EQ(log[k].address, VT3741_MODULE_ADDRESS(2, 9) + 120u + 8u * k);
      EXPECT_EQ(log[n + k].address, VT3741_MODULE_ADDRESS(5, 9) + 120u + 8u * k);
      EXPECT_EQ(log[n + k].order, n + k);
    }
  }

  // An empty slot reads as an open bus and keeps nothing.
  void *const empty = reinterpret_cast<void *>(static_cast<uintptr_t>(VT3741_MODULE_ADDRESS(1, 10)));
  vt3741_dpm_write_fcn(empty, 2, 0, 0x1234u);
  EXPECT_EQ(vt3741_dpm_read_fcn(empty, 2, 0), 0xFFFFu);
}

}  // namespace
