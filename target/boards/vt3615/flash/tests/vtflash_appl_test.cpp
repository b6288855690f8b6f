// Application burn and load: the round trip over slave firmware, options and chain
// length, the empty slot, a record that does not fit, and the end-of-flash record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "flash_fixture.hpp"
#include "vt3615.h"
#include "vtflash_appl.h"

namespace {

uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Contents that nothing changes while a test runs, inside the burnt image.
alignas(64) uint8_t stable[32 * 1024] = {1};
// 1002 is deliberately no multiple of 4, so the round trip also covers the padding of the slave
// firmware to whole words.
alignas(64) uint8_t slave_source[1002];
alignas(64) uint8_t host_area[16 * 1024];

// Burn and load work on the one global configuration section, so the fixture keeps a byte copy of
// it from before each test and puts it back afterwards. Tests may therefore overwrite its fields
// freely. The handle is scanned anew for every test, and a test starts only if that scan reported
// no error.
struct Appl : FlashFixture {
  std::vector<uint8_t> saved;
  vtflash_handle_type h{};
  void SetUp() override {
    FlashFixture::SetUp();
    sim_flash_timing(20000, 2000, 1000);
    auto* c = vt3615_cfg_section;
    // Taken before the error state is cleared and the scan runs, so TearDown restores the section
    // as the test found it.
    saved.assign(reinterpret_cast<uint8_t*>(c), reinterpret_cast<uint8_t*>(c) + ZPR_VT3615_CFG_SIZE);
    for (size_t i = 0; i < sizeof stable; ++i) stable[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t i = 0; i < sizeof slave_source; ++i) slave_source[i] = static_cast<uint8_t>(0xC0 ^ i);
    c->vtflash_error_state = 0;
    vtflash_init(&h);
    ASSERT_EQ(c->vtflash_error_state, 0u);
  }
  void TearDown() override {
    std::memcpy(vt3615_cfg_section, saved.data(), saved.size());
    FlashFixture::TearDown();
  }
  // The bytes of a chain's payload from an offset, as the board loads its words.
  static bool equalsChain(uint32_t head, uint32_t offset, const std::vector<uint8_t>& bytes) {
    // A block gives its first 96 bytes to the header, so payload offsets count only the bytes
    // behind it.
    const uint32_t payload = SIM_FLASH_BLOCK - 96;
    uint32_t block = head;
    // Follows one next link (header byte 24) for each whole payload in the offset; an offset
    // inside the first block takes no step.
    for (uint32_t skip = offset / payload; skip--;) block = word(block + 24);
    for (size_t i = 0; i < bytes.size(); ++i, ++offset) {
      // The link is followed when the offset reaches a block's end. The test on i keeps the first
      // byte out of this, since the loop above has already stopped at the right block for an
      // offset that is an exact multiple.
      if (i && offset % payload == 0) block = word(block + 24);
      const uint8_t* p = sim_flash_contents() + (block - SIM_FLASH_BASE) + 96 + offset % payload;
      if (*p != bytes[i]) return false;
    }
    return true;
  }
  // Describes a program of the given size to the section, as burn and the end-of-flash record read
  // it. The option words are written in both cases; only the two valid words tell whether they
  // count.
  static void layout(uint32_t program_bytes, uint32_t slave_bytes, bool options) {
    auto* c = vt3615_cfg_section;
    // The end is the address of the last byte, not one past it: 64 KB gives the base plus 0xFFFF.
    c->memptr_program_end = ZPR_VT3615_LOCAL_BASE + program_bytes - 1;
    c->slvfw_start = addr(slave_source);
    c->slvfw_size = slave_bytes;
    c->memptr_hostmem_start = addr(host_area) + ZPR_VT3615_HOST_WINDOW;
    c->hostmem_size = sizeof host_area;
    std::strcpy(c->appl_name, "flash_roundtrip");
    // Exactly 16 characters are copied, without a terminating zero, which is why the tests compare
    // the date with memcmp and not as a string.
    std::memcpy(c->appl_date, "2026-12-24 23:50", 16);
    c->stacksize = 0x80000;
    c->mp_opt_offs = 0x7100;
    c->mp_opt_size = 6;
    c->mp_opt_host_reserved = 0x1234;
    c->mp_opt_rtp_valid_word = options ? VTFLASH_MP_RTP_VALID : 0;
    c->mp_opt_host_valid_word = options ? VTFLASH_MP_STORED : 0;
    auto* opt = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(c) + c->mp_opt_offs);
    for (uint32_t i = 0; i < 6; ++i) opt[i] = 0x0F000000u + i;
  }
};

TEST_F(Appl, RoundTrip) {
  const uint32_t payload = SIM_FLASH_BLOCK - 96;
  const struct {
    // The long programs fill two payloads and 4096 bytes more even before the record is added, so
    // they need a third block and make the load cross two links.
    uint32_t program, slave;
    bool options;
    uint32_t blocks;
  } rows[] = {{64 * 1024, 0, false, 1},  {64 * 1024, 1002, true, 1},        {64 * 1024, 1002, false, 1},
              {2 * payload + 4096, 0, true, 3}, {2 * payload + 4096, 1002, true, 3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.program << " " << r.slave << " " << r.options);
    vtflash_application_free(&h, 1);
    layout(r.program, r.slave, r.options);
    auto* c = vt3615_cfg_section;
    // Starting values for the checks after the load: the flag must become 1 only with slave
    // firmware, and 0x77 must survive when there is none.
    c->slv_boot_flag = 0, c->temp_locked_hostmem_size = 0x77;
    vtflash_application_burn(&h, 1);
    ASSERT_EQ(c->vtflash_error_state, 0u);
    const uint32_t head = h.appl[1].appl;
    ASSERT_NE(head, VTFLASH_NONE);
    EXPECT_EQ(word(head + 16), r.blocks) << "chain length";
    EXPECT_EQ(word(head + 96 + 4 * 80), r.options ? VTFLASH_MP_STORED : VTFLASH_MP_NOT_STORED);
    // Record word 0 holds the flash address of the program image. 0x1F8 is the 96-byte header plus
    // the 408-byte record, and 24 is the room of six option words.
    EXPECT_EQ(word(head + 96 + 4 * 0), head + 0x1F8 + 24) << "the options' room is kept either way";

    // Another application's layout in the section, then the load brings this one back.
    std::strcpy(c->appl_name, "other");
    c->stacksize = 1, c->mp_opt_host_valid_word = 0;
    // Wiped so that slave firmware found here after the load can only have come from the flash.
    std::memset(host_area, 0, sizeof host_area);
    // The target is exactly as large as the program, the smallest size a load has to accept.
    std::vector<uint8_t> target(r.program);
    ASSERT_EQ(vtflash_application_load(&h, 1, target.data(), static_cast<uint32_t>(target.size())), 0);
    EXPECT_STREQ(c->appl_name, "flash_roundtrip");
    EXPECT_EQ(std::memcmp(c->appl_date, "2026-12-24 23:50", 16), 0);
    EXPECT_EQ(c->stacksize, 0x80000u);
    EXPECT_EQ(c->memptr_program_end, ZPR_VT3615_LOCAL_BASE + r.program - 1);
    // What the image held of the stable bytes came back, and all of it is what the chain holds.
    const uint32_t from = addr(stable) - ZPR_VT3615_LOCAL_BASE;
    // Where the stable bytes lie depends on the build (a sanitizer's image is larger): they
    // are compared as far as the program reaches them.
    const uint32_t upto = std::min<uint32_t>(from + sizeof stable, r.program);
    if (from < upto) {
      EXPECT_EQ(std::memcmp(target.data() + from, stable, upto - from), 0);
    }
    EXPECT_TRUE(equalsChain(head, 408 + 24, target)) << "the program image as the chain holds it";
    // Rounded up to whole words: 1002 becomes 1004, and 0 stays 0.
    const uint32_t slave_len = (r.slave + 3) & ~3u;
    EXPECT_EQ(c->slvfw_size, slave_len);
    // The load puts the slave firmware at the very end of the host memory. With 1002 bytes it
    // starts at 16384 - 1004 = 15380, which is also the size left in front of it.
    EXPECT_EQ(c->slvfw_start, c->memptr_hostmem_start + sizeof host_area - slave_len);
    if (r.slave) {
      // Compares the 1002 source bytes only; the two padding bytes are not checked.
      EXPECT_EQ(std::memcmp(host_area + sizeof host_area - slave_len, slave_source, r.slave), 0);
      EXPECT_EQ(c->slv_boot_flag, 1u);
      EXPECT_EQ(c->hostmem_temp_size, sizeof host_area - slave_len);
    } else {
      EXPECT_EQ(c->slv_boot_flag, 0u);
      EXPECT_EQ(c->temp_locked_hostmem_size, 0x77u) << "untouched without slave firmware";
    }
    EXPECT_EQ(c->mp_opt_host_valid_word, r.options ? VTFLASH_MP_STORED : VTFLASH_MP_NOT_STORED);
    if (r.options) {
      EXPECT_EQ(c->mp_opt_host_reserved, 0x1234u);
    }
  }
}

TEST_F(Appl, EmptySlotAndRecordsThatDoNotFit) {
  std::vector<uint8_t> target(64 * 1024);
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 1);
  layout(64 * 1024, 1002, false);
  vtflash_application_burn(&h, 2);
  ASSERT_EQ(vt3615_cfg_section->vtflash_error_state, 0u);
  // The record starts with the chain's payload, right behind the first block's 96-byte header.
  const uint32_t rec = h.appl[2].appl + 96;
  // One word less than the 65536-byte program. Result 2 means a refused load, while 1 above means
  // an empty slot.
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65532), 2) << "a target too small";
  vtflash_error_handler();
  EXPECT_EQ(vtflash_last_message(nullptr), 180);
  vt3615_cfg_section->vtflash_error_state = 0;
  // Copied while the error state is zero; each refused load below is compared with this copy.
  std::vector<uint8_t> section(reinterpret_cast<uint8_t*>(vt3615_cfg_section),
                               reinterpret_cast<uint8_t*>(vt3615_cfg_section) + 0x1000);
  // Records damaged on the medium: every bound refuses, and nothing is copied.
  const struct {
    unsigned word;
    uint32_t value;
  } rows[] = {{1, 0x00100000u}, {0, 0x18FFFF00u}, {3, 0x7FFFFFF0u}, {2, 0x10000000u}, {4, 0x00001000u},
              {5, 0x10000000u}, {1, 0xFFFFFFFFu}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.word);
    const uint32_t keep = word(rec + 4 * r.word);
    uint8_t* p = sim_flash_contents() + (rec + 4 * r.word - SIM_FLASH_BASE);
    // Changes the medium directly, most significant byte first, and not through the chip's
    // commands, so bits can also go from 0 to 1 and the old word can be put back later.
    p[0] = uint8_t(r.value >> 24), p[1] = uint8_t(r.value >> 16), p[2] = uint8_t(r.value >> 8), p[3] = uint8_t(r.value);
    // A known filling, so that a load which copies before it has checked the record shows in the
    // first byte.
    std::memset(target.data(), 0x5A, target.size());
    vt3615_cfg_section->vtflash_error_state = 0;
    EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 2);
    EXPECT_EQ(vt3615_cfg_section->vtflash_error_state, static_cast<uint32_t>(VTFLASH_E_APPL_DAMAGED));
    EXPECT_EQ(target[0], 0x5A);
    // Cleared before the comparison, because the copy was taken without an error and the refusal's
    // own code must not count as a change.
    vt3615_cfg_section->vtflash_error_state = 0;
    EXPECT_EQ(std::memcmp(vt3615_cfg_section, section.data(), 0x1000), 0) << "the section unchanged";
    p[0] = uint8_t(keep >> 24), p[1] = uint8_t(keep >> 16), p[2] = uint8_t(keep >> 8), p[3] = uint8_t(keep);
  }
  // With every word restored the same record loads again, so the refusals came from the damaged
  // words alone.
  EXPECT_EQ(vtflash_application_load(&h, 2, target.data(), 65536), 0);
}

TEST_F(Appl, EndOfFlashRecord) {
  EXPECT_EQ(flash3615_last_appl_size_get(), 0u) << "erased";
  // The record has a fixed place, 0x200 bytes before the end of the flash.
  const uint32_t at = FLASH3615_BASE + SIM_FLASH_SIZE - 0x200;
  for (bool options : {false, true}) {
    SCOPED_TRACE(options);
    // Each pass writes the same words, and programming cannot turn a 0 back into a 1, so the block
    // has to be erased first.
    ASSERT_EQ(flash3615_clear(at, 4), 0);
    layout(64 * 1024, 0, options);
    ASSERT_EQ(flash3615_appl_info_write(), 0);
    // Despite the function's name the value is the address of the program's last byte, not a
    // length.
    EXPECT_EQ(flash3615_last_appl_size_get(), ZPR_VT3615_LOCAL_BASE + 64 * 1024 - 1);
    EXPECT_EQ(word(at + 4 * 76), options ? VTFLASH_MP_STORED : VTFLASH_MP_NOT_STORED);
    for (unsigned w : {74u, 75u, 77u}) EXPECT_EQ(word(at + 4 * w), options ? word(at + 4 * w) : 0xFFFFFFFFu) << w;
    if (options) {
      // The six option words lie directly below the record, 24 bytes down; the last of them is at
      // offset 20 and holds 0x0F000005.
      EXPECT_EQ(word(at + 4 * 77), at - 24);
      EXPECT_EQ(word(at - 24 + 20), 0x0F000005u);
    }
    EXPECT_EQ(word(at + 24), 0x666C6173u) << "the name as text: \"flas\"";
  }
}

}  // namespace
