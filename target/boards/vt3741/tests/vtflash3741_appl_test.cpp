// Application burn and load over the unit's four chips: the record in the VT3615's layout
// without multiprocessor options (no room kept, words 78-81 erased), the program image
// right behind the record, the unit's own section words; the empty slot, records damaged
// on the medium and a burn that failed before its record are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash3741.h"
#include "vt3741.h"
#include "vtflash.h"
#include "vtflash_appl.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

namespace {

constexpr uint32_t kPayload = FLASH3741_BLOCK - VTFLASH_HEADER_SIZE;
// The top 64 KB of global RAM stand for the host memory: nothing else of this test uses it.
constexpr uint32_t kHostSize = 0x10000u;
constexpr uint32_t kHostStart = ZPR_VT3741_GLOBAL_RAM + ZPR_VT3741_GLOBAL_RAM_MAX - kHostSize;

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
uint8_t* at(uint32_t address) { return sim_flash_contents() + (address - FLASH3741_BASE); }
// A word as the flash keeps it and the host reads it: most significant byte first.
uint32_t word(uint32_t address) {
  const uint8_t* p = at(address);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put(uint32_t address, uint32_t w) {
  uint8_t* p = at(address);
  p[0] = uint8_t(w >> 24), p[1] = uint8_t(w >> 16), p[2] = uint8_t(w >> 8), p[3] = uint8_t(w);
}

// Contents nothing changes while a test runs, inside the burnt image.
alignas(64) uint8_t stable[32 * 1024] = {1};
alignas(64) uint8_t slave_source[1002];

struct Appl3741 : testing::Test {
  std::vector<uint8_t> saved;
  vtflash_handle_type h{};
  static void SetUpTestSuite() {
    const sim_flash_geometry g = {
        .base = FLASH3741_BASE, .size = FLASH3741_WINDOW, .block = FLASH3741_BLOCK, .lanes = 4, .write_width = 16};
    ASSERT_EQ(sim_flash_start_geometry(nullptr, &g), 0);
  }
  void SetUp() override {
    sim_flash_reset_knobs();
    sim_flash_format();
    sim_flash_timing(20000, 2000, 1000);
    sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);  // polls see time pass
    auto* c = vt3741_cfg_section;
    saved.assign(reinterpret_cast<uint8_t*>(c), reinterpret_cast<uint8_t*>(c) + ZPR_VT3741_CFG_SIZE);
    for (size_t i = 0; i < sizeof stable; ++i) stable[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < sizeof slave_source; ++i) slave_source[i] = static_cast<uint8_t>(0xC0 ^ i);
    c->revision = 20, c->sel_flag = 2;
    c->vtflash_error_state = c->flash_error_state = 0;
    vtflash_init(&h);
    ASSERT_EQ(c->vtflash_error_state, 0u);
    ASSERT_EQ(h.block_count, 54u);
  }
  void TearDown() override {
    std::memcpy(vt3741_cfg_section, saved.data(), saved.size());
    sim_clock_set_read_increment(0);
    sim_flash_reset_knobs();
  }
  static void layout(uint32_t program_bytes, uint32_t slave_bytes) {
    auto* c = vt3741_cfg_section;
    c->end_of_prog = ZPR_VT3741_LOCAL_BASE + program_bytes - 1;
    c->slvfw_start = addr(slave_source), c->slvfw_size = slave_bytes;
    c->hostmem_start = kHostStart, c->hostmem_size = kHostSize;
    std::memset(c->ppc_appl, 0, sizeof c->ppc_appl);
    std::strcpy(c->ppc_appl, "unit_roundtrip");
    std::memcpy(c->appl_date, "2026-12-25 04:00", 16);
    c->stacksize = 0x10000, c->MallocSecStart = 0x03123450;
  }
  // The chain's payload bytes from an offset, as the board loads its words.
  static bool equalsChain(uint32_t head, uint32_t offset, const uint8_t* bytes, size_t n) {
    uint32_t block = head;
    for (uint32_t skip = offset / kPayload; skip--;) block = word(block + 4 * VTFLASH_W_NEXT);
    for (size_t i = 0; i < n; ++i, ++offset) {
      if (i && offset % kPayload == 0) block = word(block + 4 * VTFLASH_W_NEXT);
      if (*at(block + VTFLASH_HEADER_SIZE + offset % kPayload) != bytes[i]) return false;
    }
    return true;
  }
};

TEST_F(Appl3741, RoundTripInTheSharedRecordWithoutOptions) {
  const struct {
    uint32_t program, slave, blocks;
  } rows[] = {{64 * 1024, 0, 1}, {64 * 1024, 1002, 1}, {2 * kPayload + 4096, 1002, 3}};
  auto* c = vt3741_cfg_section;
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.program << " " << r.slave);
    vtflash_application_free(&h, 1);
    layout(r.program, r.slave);
    c->slv_boot_flag = 0, c->temp_locked_hostmem_size = 0x77, c->hostmem_addr = 0x55;
    vtflash_application_burn(&h, 1);
    ASSERT_EQ(c->vtflash_error_state, 0u);
    const uint32_t head = h.appl[1].appl;
    ASSERT_NE(head, VTFLASH_NONE);
    EXPECT_EQ(word(head), VTFLASH_TAG_APPL);
    EXPECT_EQ(word(head + 4 * VTFLASH_W_COUNT), r.blocks) << "chain length";
    const uint32_t rec = head + VTFLASH_HEADER_SIZE;
    EXPECT_EQ(word(rec), rec + VTFLASH_APPL_RECORD_SIZE) << "no room for options: the image follows the record";
    EXPECT_EQ(word(rec + 4 * 1), r.program);
    EXPECT_EQ(word(rec + 4 * 3), (r.slave + 3) & ~3u);
    EXPECT_EQ(word(rec + 4 * 4), kHostStart);
    EXPECT_EQ(word(rec + 4 * 6), ZPR_VT3741_LOCAL_BASE + r.program - 1) << "the program end";
    EXPECT_EQ(word(rec + 4 * 9), 0x03123450u) << "the allocation area's start";
    EXPECT_EQ(word(rec + 4 * 10), 0x756E6974u) << "the name as text: \"unit\"";
    for (unsigned w = 78; w < 102; ++w) EXPECT_EQ(word(rec + 4 * w), VTFLASH_NONE) << w;

    // Another application's layout in the section, then the load brings this one back.
    std::strcpy(c->ppc_appl, "other");
    c->stacksize = 1, c->end_of_prog = 0x00500000, c->MallocSecStart = 0x03200000, c->hostmem_size = 0x100;
    std::memset(sim_board_to_ptr(kHostStart), 0, kHostSize);
    std::vector<uint8_t> target(r.program);
    ASSERT_EQ(vtflash_application_load(&h, 1, target.data(), static_cast<uint32_t>(target.size())), 0);
    EXPECT_STREQ(c->ppc_appl, "unit_roundtrip");
    EXPECT_EQ(std::memcmp(c->appl_date, "2026-12-25 04:00", 16), 0);
    EXPECT_EQ(c->stacksize, 0x10000u);
    EXPECT_EQ(c->end_of_prog, ZPR_VT3741_LOCAL_BASE + r.program - 1);
    EXPECT_EQ(c->MallocSecStart, 0x03123450u);
    EXPECT_EQ(c->hostmem_start, kHostStart);
    EXPECT_EQ(c->hostmem_size, kHostSize);
    EXPECT_TRUE(equalsChain(head, VTFLASH_APPL_RECORD_SIZE, target.data(), target.size()))
        << "the program image as the chain holds it";
    // The stable bytes came back as far as the program reaches them (a sanitizer's image is larger).
    const uint32_t from = addr(stable) - ZPR_VT3741_LOCAL_BASE;
    const uint32_t upto = std::min<uint32_t>(from + sizeof stable, r.program);
    if (from < upto) { EXPECT_EQ(std::memcmp(target.data() + from, stable, upto - from), 0); }
    const uint32_t slave_len = (r.slave + 3) & ~3u;
    EXPECT_EQ(c->slvfw_size, slave_len);
    EXPECT_EQ(c->slvfw_start, kHostStart + kHostSize - slave_len);
    if (r.slave) {
      EXPECT_EQ(std::memcmp(sim_board_to_ptr(c->slvfw_start), slave_source, r.slave), 0);
      EXPECT_EQ(c->slv_boot_flag, 1u);
      EXPECT_EQ(c->hostmem_temp_size, kHostSize - slave_len);
      EXPECT_EQ(c->memptr_temp_hostmem_start, kHostStart);
      EXPECT_EQ(c->hostmem_addr, ZPR_VT3741_CFG + 0x5A0u) << "the temporary host-memory words";
    } else {
      EXPECT_EQ(c->slv_boot_flag, 0u);
      EXPECT_EQ(c->temp_locked_hostmem_size, 0x77u) << "untouched without slave firmware";
      EXPECT_EQ(c->hostmem_addr, 0x55u);
    }
  }
}

TEST_F(Appl3741, EmptySlotDamagedRecordsAndBadLayoutsAreRefused) {
  auto* c = vt3741_cfg_section;
  std::vector<uint8_t> target(64 * 1024);
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 1) << "nothing in the slot";
  EXPECT_EQ(vtflash_application_load(&h, 4, target.data(), 65536), 1) << "no such slot";

  // Program ends below the first mapped local address, at the top of local RAM and in global RAM.
  for (uint32_t end : {0x00300000u, c->local_ram_size, 0x03001000u}) {
    SCOPED_TRACE(end);
    layout(64 * 1024, 0);
    c->end_of_prog = end;
    vtflash_application_burn(&h, 2);
    EXPECT_EQ(c->vtflash_error_state, static_cast<uint32_t>(VTFLASH_E_APPL_DAMAGED));
    EXPECT_EQ(h.appl[2].appl, VTFLASH_NONE) << "nothing allocated";
    c->vtflash_error_state = 0;
  }
  layout(64 * 1024, 1002);
  c->slvfw_start = 0x00001000;  // slave firmware outside the unit's memory
  vtflash_application_burn(&h, 2);
  EXPECT_EQ(c->vtflash_error_state, static_cast<uint32_t>(VTFLASH_E_APPL_DAMAGED));
  ASSERT_NE(h.appl[2].appl, VTFLASH_NONE);
  EXPECT_EQ(word(h.appl[2].appl + VTFLASH_HEADER_SIZE), VTFLASH_NONE) << "no record";
  c->vtflash_error_state = 0;
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 2) << "a chain without its record";
  vtflash_application_free(&h, 2);

  c->vtflash_error_state = 0;
  layout(64 * 1024, 1002);
  vtflash_application_burn(&h, 2);
  ASSERT_EQ(c->vtflash_error_state, 0u);
  const uint32_t rec = h.appl[2].appl + VTFLASH_HEADER_SIZE;
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65532), 2) << "a target too small";
  vtflash_error_handler();
  EXPECT_EQ(vtflash_last_message(nullptr), 180);
  c->vtflash_error_state = 0;
  const std::vector<uint8_t> section(reinterpret_cast<uint8_t*>(c),
                                     reinterpret_cast<uint8_t*>(c) + ZPR_VT3741_CFG_SIZE);
  // Records damaged on the medium: every bound refuses, and nothing is copied.
  const struct {
    unsigned word;
    uint32_t value;
  } rows[] = {{1, 0x00100000u}, {1, 0xFFFFFFFFu}, {0, 0x02F7FF00u},
              {3, 0x7FFFFFF0u}, {2, 0x02000000u}, {4, 0x03000100u},  // inside the section
              {4, 0x00401000u},                                      // local RAM
              {5, 0x00800000u}};                                     // beyond global RAM
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.word << " " << std::hex << r.value);
    const uint32_t keep = word(rec + 4 * r.word);
    put(rec + 4 * r.word, r.value);
    std::memset(target.data(), 0x5A, target.size());
    EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 2);
    EXPECT_EQ(c->vtflash_error_state, static_cast<uint32_t>(VTFLASH_E_APPL_DAMAGED));
    EXPECT_EQ(target[0], 0x5A);
    c->vtflash_error_state = 0;
    EXPECT_EQ(std::memcmp(c, section.data(), section.size()), 0) << "the section unchanged";
    put(rec + 4 * r.word, keep);
  }
  // A record cut short in its last step, the image's address: erased or half programmed.
  const uint32_t address = word(rec);
  for (uint32_t ones : {0xFFFFFFFFu, 0x0000FFFFu, 0x00000400u}) {
    SCOPED_TRACE(ones);
    put(rec, address | ones);
    EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 2);
    c->vtflash_error_state = 0;
    EXPECT_EQ(std::memcmp(c, section.data(), section.size()), 0) << "the section unchanged";
  }
  put(rec, address);
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 0);
}

// A chip failure while the slave firmware is programmed ends the burn before the record:
// the load refuses the chain instead of taking erased flash for firmware.
TEST_F(Appl3741, ABurnThatFailsBeforeItsRecordLoadsNothing) {
  auto* c = vt3741_cfg_section;
  layout(64 * 1024, 1002);
  c->slv_boot_flag = 0;
  // The first free block takes the head; the slave firmware follows the record and the image.
  const uint32_t slave_at = h.block[0] + VTFLASH_HEADER_SIZE + VTFLASH_APPL_RECORD_SIZE + 64 * 1024;
  sim_flash_stuck_bits(slave_at - FLASH3741_BASE + 8, 0x00FF0000u);
  vtflash_application_burn(&h, 0);
  EXPECT_EQ(c->vtflash_error_state, static_cast<uint32_t>(FLASH3741_VERIFY));
  ASSERT_EQ(h.appl[0].appl, h.block[0]);
  EXPECT_EQ(word(h.appl[0].appl + VTFLASH_HEADER_SIZE), VTFLASH_NONE) << "the record stays erased";
  c->vtflash_error_state = 0;
  std::vector<uint8_t> target(64 * 1024, 0x5A);
  EXPECT_EQ(vtflash_application_load(&h, 0, target.data(), 65536), 2);
  EXPECT_EQ(target[0], 0x5A);
  EXPECT_EQ(c->slv_boot_flag, 0u);
}

}  // namespace
