// Flash management on the flash model: the start-up scan over the header states, the
// allocation's refusals, releases and the composite releases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash_fixture.hpp"
#include "vt3615.h"
#include "vtflash.h"

namespace {

// Runs the vtflash calls against a simulated flash, first placing raw words on it to stand for
// what a reset or an earlier run left behind. A test then lets vtflash_init rebuild the handle
// from the medium and compares handle, medium and error word with each other. The configuration
// section is shared between tests, so the fixture saves and restores the words they change and
// clears the error word. An error stays set until vtflash_error_handler turns it into a numbered
// message, so tests that provoke one run the handler before going on.
constexpr uint32_t kBlock = SIM_FLASH_BLOCK;
// Address of block i, counted from 0; the allocation test shows the exempt block to be B(60) of
// 64.
constexpr uint32_t B(uint32_t i) { return VTFLASH_BASE + i * kBlock; }
// Every block but the exempt one, which allocation never takes.
constexpr uint32_t kAllocatable = SIM_FLASH_SIZE / kBlock - 1;

struct VtFlash : FlashFixture {
  vtflash_handle_type h{};
  uint32_t version = 0, location = 0;
  void SetUp() override {
    FlashFixture::SetUp();
    // Kept for TearDown, since tests overwrite both words in the shared section and the next test
    // would otherwise scan as another board or location.
    version = vt3615_cfg_section->board_version, location = vt3615_cfg_section->bs_appl_location;
    vt3615_cfg_section->vtflash_error_state = 0;
    vt3615_cfg_section->flash_error_state = 0;
    sim_flash_timing(20000, 2000, 1000);  // short erases keep the scans quick
  }
  void TearDown() override {
    vt3615_cfg_section->board_version = version, vt3615_cfg_section->bs_appl_location = location;
    vt3615_cfg_section->vtflash_error_state = 0;
    FlashFixture::TearDown();
  }
  // Words placed on the medium as a reset left them.
  static void put(uint32_t address, uint32_t value) {
    // Writes straight into the model's memory, past the driver, so it can also set a programmed
    // word back to the erased value, which programming a flash cannot do.
    uint8_t* p = sim_flash_contents() + (address - VTFLASH_BASE);
    // Most significant byte at the lowest address, whatever the host's byte order: 0x12345678 is
    // stored as 12 34 56 78.
    p[0] = static_cast<uint8_t>(value >> 24), p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8), p[3] = static_cast<uint8_t>(value);
  }
  // Writes the ten header words at 4-byte steps: sequence at +12, count at +16, previous at +20,
  // next at +24 and the valid word at +36. Passing VTFLASH_NONE for valid gives a header cut off
  // before its last word, VTFLASH_RELEASING a release that was begun. Only the medium changes, so
  // a handle knows nothing of the block until vtflash_init runs.
  static void header(uint32_t block, uint32_t tag, uint32_t slot, uint32_t sub, uint32_t seq, uint32_t count,
                     uint32_t prev, uint32_t next, uint32_t valid = VTFLASH_VALID) {
    const uint32_t w[10] = {tag, slot, sub, seq, count, prev, next, 96, VTFLASH_VERSION, valid};
    for (uint32_t i = 0; i < 10; ++i) put(block + 4 * i, w[i]);
  }
  // A recorder slot's 32-word configuration header as the recorder programs it.
  static void config(uint32_t head, uint32_t slot, uint32_t first) {
    // Slot 0's header lies at +0x8000 of the recorder block and slot 2's at +0x18000.
    const uint32_t at = head + 0x8000 * (slot + 1);
    for (uint32_t i = 0; i < 32; ++i) put(at + 4 * i, 0);
    put(at, VTFLASH_FLREC_MAGIC);
    // The table address points just behind the 32 words: 32 * 4 = 0x80.
    put(at + 4, at + 0x80);
    put(at + 8, first);
    put(at + 36, 0x00010000u);
  }
  // Counts free blocks from the medium alone, as a check on the handle's free_count. A block
  // counts when its first word, the tag, is erased; the rest of it is not looked at. The exempt
  // block is skipped because the handle leaves it out too.
  static uint32_t erased_blocks() {
    uint32_t n = 0;
    for (uint32_t i = 0; i < SIM_FLASH_SIZE / kBlock; ++i) n += B(i) != VTFLASH_EXEMPT && word(B(i)) == VTFLASH_NONE;
    return n;
  }
  uint32_t error() const { return vt3615_cfg_section->vtflash_error_state; }
};

TEST_F(VtFlash, StartUpStates) {
  const uint32_t all = kAllocatable;
  // One medium state and what the scan must make of it. Where error is not 0, the loop checks only
  // the error and its message, so free and check go unused.
  struct Row {
    const char* what;
    // A plain function pointer, so the lambdas can capture nothing; they reach put, header and
    // word only because those need no fixture object.
    void (*setup)();
    uint32_t error, free;
    void (*check)(const vtflash_handle_type&);
  };
  const Row rows[] = {
      {"all free", [] {}, 0, all, [](const vtflash_handle_type& h) { EXPECT_EQ(h.appl_count, 0u); }},
      {"incomplete header completed",
       [] { header(B(2), VTFLASH_TAG_APPL, 1, VTFLASH_NONE, 0, 1, VTFLASH_NONE, VTFLASH_NONE, VTFLASH_NONE); }, 0,
       all - 1,
       [](const vtflash_handle_type& h) {
         EXPECT_EQ(h.appl[1].appl, B(2));
         EXPECT_EQ(h.appl_count, 1u);
         EXPECT_EQ(word(B(2) + 36), VTFLASH_VALID);
         // The word behind the header is still erased, so completing it programmed nothing at +40.
         EXPECT_EQ(word(B(2) + 40), VTFLASH_NONE);
       }},
      {"interrupted erase done again",
       [] {
         // A free block has an erased tag but a valid word at +36. With both erased it looks like
         // an erase that never finished, and the leftover at +0x1000 shows whether the block is
         // really erased again.
         put(B(3) + 36, VTFLASH_NONE);
         put(B(3) + 0x1000, 0x12345678u);
       },
       0, all, [](const vtflash_handle_type&) { EXPECT_EQ(word(B(3) + 36), VTFLASH_VALID); EXPECT_EQ(word(B(3) + 0x1000), VTFLASH_NONE); }},
      {"two interrupted erases",
       [] {
         // One such block is repaired, two stop the scan with error 18.
         put(B(3) + 36, VTFLASH_NONE);
         put(B(7) + 36, VTFLASH_NONE);
       },
       18, 0, nullptr},
      {"exempt block is no interrupted erase",
       [] {
         // Two unmarked blocks again, but the exempt one does not count towards the limit, so
         // block 7 is repaired as a single case.
         put(VTFLASH_EXEMPT + 36, VTFLASH_NONE);
         put(B(7) + 36, VTFLASH_NONE);
       },
       0, all, nullptr},
      {"release finished and counted free",
       [] { header(B(4), VTFLASH_TAG_NVDA, 0, 0, 0, 1, VTFLASH_NONE, VTFLASH_NONE, VTFLASH_RELEASING); }, 0, all,
       [](const vtflash_handle_type& h) {
         EXPECT_EQ(h.nvdata, VTFLASH_NONE);
         EXPECT_EQ(word(B(4)), VTFLASH_NONE);
       }},
      {"head outside the slots left unregistered and released",
       [] { header(B(5), VTFLASH_TAG_APPL, 7, VTFLASH_NONE, 0, 1, VTFLASH_NONE, VTFLASH_NONE); }, 0, all,
       [](const vtflash_handle_type& h) { EXPECT_EQ(h.appl_count, 0u); }},
      {"short chain released",
       [] {
         // The headers announce three blocks, yet the second has no next, so the chain can't be
         // completed and both blocks become free.
         header(B(1), VTFLASH_TAG_APPL, 0, VTFLASH_NONE, 0, 3, VTFLASH_NONE, B(2));
         header(B(2), VTFLASH_TAG_APPL, 0, VTFLASH_NONE, 1, 3, B(1), VTFLASH_NONE);
       },
       0, all,
       [](const vtflash_handle_type& h) {
         EXPECT_EQ(h.appl[0].appl, VTFLASH_NONE);
         EXPECT_EQ(word(B(1)), VTFLASH_NONE);
       }},
      {"recorder and custom blocks of no chain released",
       [] {
         // No recorder header block names a first block for slot 2, and block 8, third of three,
         // names only block 7, so nothing tells where its chain begins.
         header(B(6), VTFLASH_TAG_DATA, 2, VTFLASH_NONE, 1, 3, B(5), VTFLASH_NONE);
         header(B(8), VTFLASH_TAG_CUST, 0, 0, 2, 3, B(7), VTFLASH_NONE);
       },
       0, all,
       [](const vtflash_handle_type& h) {
         EXPECT_EQ(h.data[2], VTFLASH_NONE);
         EXPECT_EQ(h.custom, VTFLASH_NONE);
         EXPECT_EQ(word(B(6)), VTFLASH_NONE);
         EXPECT_EQ(word(B(8)), VTFLASH_NONE);
       }},
      {"complete chains registered",
       [] {
         header(B(1), VTFLASH_TAG_APPL, 2, VTFLASH_NONE, 0, 2, VTFLASH_NONE, B(3));
         header(B(3), VTFLASH_TAG_APPL, 2, VTFLASH_NONE, 1, 2, B(1), VTFLASH_NONE);
         header(B(2), VTFLASH_TAG_PARA, 2, 3, 0, 1, VTFLASH_NONE, VTFLASH_NONE);
         header(B(9), VTFLASH_TAG_NVDA, 0, 0, 0, 1, VTFLASH_NONE, VTFLASH_NONE);
         // Slot, sequence, count and previous equal those of block 3; what tells them apart is the
         // next word of block 1, which names block 3.
         header(B(10), VTFLASH_TAG_APPL, 2, VTFLASH_NONE, 1, 2, B(1), VTFLASH_NONE);  // a stray middle block
       },
       0, all - 4,
       [](const vtflash_handle_type& h) {
         EXPECT_EQ(h.appl[2].appl, B(1));
         EXPECT_EQ(h.appl[2].para[3], B(2));
         EXPECT_EQ(h.appl[2].para_count, 1u);
         EXPECT_EQ(h.nvdata, B(9));
         EXPECT_EQ(word(B(10)), VTFLASH_NONE) << "no chain owns it";
       }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sim_flash_format();
    vt3615_cfg_section->vtflash_error_state = 0;
    r.setup();
    // The handle still holds the previous row's result, so the scan has to reset slots and counts
    // itself.
    vtflash_init(&h);
    EXPECT_EQ(error(), r.error);
    if (r.error) {
      vtflash_error_handler();
      EXPECT_EQ(vtflash_last_message(nullptr), 175);
      EXPECT_EQ(error(), 0u);
      continue;
    }
    EXPECT_EQ(h.block_count, SIM_FLASH_SIZE / kBlock);
    EXPECT_EQ(h.payload, kBlock - 96);
    EXPECT_EQ(h.free_count, r.free);
    // Ties the handle to the medium: a block counted free but not erased, or the reverse, shows up
    // here.
    EXPECT_EQ(h.free_count, erased_blocks());
    if (r.check) r.check(h);
  }
}

TEST_F(VtFlash, RecorderAndCustomChainsLinkedAgain) {
  const uint32_t all = kAllocatable;
  header(B(1), VTFLASH_TAG_HEAD, 0, 0, 0, 1, VTFLASH_NONE, VTFLASH_NONE);
  config(B(1), 0, B(5));  // slot 0's first data block, still free
  // Block 6 is second of three and names blocks 5 and 9 as neighbours, both still free. The scan
  // writes their headers from this, giving the chain 5, 6, 9.
  header(B(6), VTFLASH_TAG_DATA, 0, VTFLASH_NONE, 1, 3, B(5), B(9));
  header(B(10), VTFLASH_TAG_DATA, 0, VTFLASH_NONE, 2, 3, B(9), VTFLASH_NONE);
  header(B(8), VTFLASH_TAG_CUST, VTFLASH_NONE, VTFLASH_NONE, 1, 2, B(7), VTFLASH_NONE);  // its head never written
  vtflash_init(&h);
  ASSERT_EQ(error(), 0u);
  EXPECT_EQ(h.data[0], B(5));
  EXPECT_EQ(h.data_count, 1u);
  EXPECT_EQ(word(B(5)), VTFLASH_TAG_DATA);
  EXPECT_EQ(word(B(5) + 16), 3u) << "the count of the slot's first data block found";
  EXPECT_EQ(word(B(5) + 24), B(6)) << "linked to it";
  EXPECT_EQ(word(B(9)), VTFLASH_TAG_DATA) << "the gap behind block 6 repaired";
  EXPECT_EQ(word(B(9) + 12), 2u);
  EXPECT_EQ(word(B(9) + 20), B(6));
  EXPECT_EQ(word(B(9) + 24), VTFLASH_NONE) << "the last of three";
  EXPECT_EQ(h.custom, B(7));
  EXPECT_EQ(word(B(7)), VTFLASH_TAG_CUST);
  EXPECT_EQ(word(B(7) + 24), B(8));
  EXPECT_EQ(word(B(7) + 16), 2u);
  EXPECT_EQ(word(B(10)), VTFLASH_NONE) << "a second last block, which the repaired chain does not take";
  // Six blocks stay in use: 1 for the recorder header, 5, 6 and 9 for data, 7 and 8 for the custom
  // chain.
  EXPECT_EQ(h.free_count, all - 6);
  EXPECT_EQ(h.free_count, erased_blocks());
}

TEST_F(VtFlash, OlderBoardsMarkAndEraseAsTheyScan) {
  vt3615_cfg_section->board_version = 9;
  const uint32_t all = kAllocatable;
  put(B(3) + 36, VTFLASH_NONE);
  put(B(7) + 36, VTFLASH_NONE);  // two unmarked blocks: no scan error on these boards
  header(B(4), VTFLASH_TAG_NVDA, 0, 0, 0, 1, VTFLASH_NONE, VTFLASH_NONE, VTFLASH_RELEASING);
  // A programmed word outside the header, which reads erased afterwards only if the whole block
  // was erased.
  put(B(4) + 0x400, 0);
  vtflash_init(&h);
  ASSERT_EQ(error(), 0u);
  EXPECT_EQ(h.free_count, all);
  EXPECT_EQ(h.free_count, erased_blocks());
  for (uint32_t b : {3u, 4u, 7u}) EXPECT_EQ(word(B(b) + 36), VTFLASH_VALID) << b;
  EXPECT_EQ(word(B(4) + 0x400), VTFLASH_NONE) << "the release was finished";
  EXPECT_EQ(h.nvdata, VTFLASH_NONE);
}

TEST_F(VtFlash, GeometryTheHandleCannotHoldIsRefused) {
  const uint32_t size = vt3615_cfg_section->flash_size;
  vt3615_cfg_section->flash_size = 1024 * kBlock;
  vtflash_init(&h);
  // Put back before the checks, because TearDown does not restore this word.
  vt3615_cfg_section->flash_size = size;
  EXPECT_EQ(error(), static_cast<uint32_t>(VTFLASH_E_GEOMETRY));
  vtflash_error_handler();
  EXPECT_EQ(vtflash_last_message(nullptr), 178);
}

TEST_F(VtFlash, AllocationRefusals) {
  vtflash_init(&h);
  ASSERT_EQ(error(), 0u);
  // The rows lean on this state: slot 1 holds an application and parameter set 0, which gives
  // codes 4 and 5, while slot 0 stays empty for code 3. No recorder header block exists yet, hence
  // code 11.
  const uint32_t appl = vtflash_chain_malloc(&h, 100, VTFLASH_TAG_APPL, 1, 0);
  ASSERT_NE(appl, 0u);
  ASSERT_NE(vtflash_chain_malloc(&h, 100, VTFLASH_TAG_PARA, 1, 0), 0u);
  struct {
    uint32_t size, tag, slot, sub, code;
    int message;
  } rows[] = {
      {100, VTFLASH_TAG_APPL, 4, 0, 1, 160},     {100, VTFLASH_TAG_PARA, 1, 4, 2, 161},
      {100, VTFLASH_TAG_PARA, 0, 0, 3, 162},     {100, VTFLASH_TAG_PARA, 1, 0, 4, 163},
      {100, VTFLASH_TAG_APPL, 1, 0, 5, 164},     {100, 0x41424344u, 0, 0, 7, 166},
      {100u * kBlock, VTFLASH_TAG_CUST, 0, 0, 8, 167}, {100, VTFLASH_TAG_DATA, 0, 0, 11, 168},
      {0, VTFLASH_TAG_APPL, 2, 0, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(vtflash_chain_malloc(&h, r.size, r.tag, r.slot, r.sub), 0u);
    EXPECT_EQ(error(), r.code);
    // Clears the code before the next row; without it the last row, a size of 0 that fails without
    // an error, would still see 11.
    vtflash_error_handler();
    if (r.message) {
      EXPECT_EQ(vtflash_last_message(nullptr), r.message);
    }
  }
  // The recorder: location 2 puts every data chain in slot 4.
  vt3615_cfg_section->bs_appl_location = 2;
  ASSERT_NE(vtflash_chain_malloc(&h, 10, VTFLASH_TAG_HEAD, 0, 0), 0u);
  const uint32_t data = vtflash_chain_malloc(&h, 10, VTFLASH_TAG_DATA, 1, 0);
  ASSERT_NE(data, 0u);
  EXPECT_EQ(h.data[4], data);
  // Slot 2 is asked for, but this location maps it to slot 4 as well, which the chain for slot 1
  // already holds.
  EXPECT_EQ(vtflash_chain_malloc(&h, 10, VTFLASH_TAG_DATA, 2, 0), 0u);
  EXPECT_EQ(error(), 6u);
  vtflash_error_handler();
  EXPECT_EQ(vtflash_last_message(nullptr), 165);
}

TEST_F(VtFlash, ChipResultsKeepTheChipsMeaning) {
  vtflash_init(&h);
  sim_flash_error_bits(0, SIM_FLASH_SR_DEVICE_ERROR);
  sim_flash_error_bits(1, SIM_FLASH_SR_DEVICE_ERROR);
  EXPECT_EQ(vtflash_chain_malloc(&h, 100, VTFLASH_TAG_NVDA, 0, 0), 0u);
  // The chip's 7 is the same number as the allocation's own code for an unknown tag. The handler
  // must tell them apart by origin: message 179 here, 166 in AllocationRefusals.
  EXPECT_EQ(error(), 7u);
  vtflash_error_handler();
  const char* text = nullptr;
  EXPECT_EQ(vtflash_last_message(&text), 179);
  EXPECT_STRNE(text, "vtflash_chain_malloc: Usage for the requested block is unknown!");
}

TEST_F(VtFlash, ReleasesAndAllocationOrder) {
  put(VTFLASH_EXEMPT + 0x100, 0xC0FFEE00u);
  vtflash_init(&h);
  const uint32_t free0 = h.free_count;
  // Blocks 0-59 taken by one chain; the next goes past the exempt block.
  ASSERT_NE(vtflash_chain_malloc(&h, 60 * (kBlock - 96), VTFLASH_TAG_CUST, 0, 0), 0u);
  // Exactly three full payloads, so three blocks; one more byte would need a fourth.
  const uint32_t head = vtflash_chain_malloc(&h, 3 * (kBlock - 96), VTFLASH_TAG_APPL, 0, 0);
  ASSERT_EQ(head, B(61));
  // Any address inside a block will do. The result is 1 for taken, 0 for free and 2 for outside
  // the flash, tested at both ends.
  EXPECT_EQ(vtflash_block_status_get(B(62) + 0x1234), 1);
  EXPECT_EQ(vtflash_block_status_get(VTFLASH_EXEMPT + 8), 0) << "the only block left free";
  EXPECT_EQ(vtflash_block_status_get(VTFLASH_BASE + SIM_FLASH_SIZE), 2);
  EXPECT_EQ(vtflash_block_status_get(VTFLASH_BASE - 4), 2);
  EXPECT_EQ(word(B(62) + 20), B(61)) << "previous";
  EXPECT_EQ(word(B(62) + 24), B(63)) << "next";
  EXPECT_EQ(word(B(63) + 24), VTFLASH_NONE);
  EXPECT_EQ(h.free_count, free0 - 63);
  EXPECT_EQ(h.free_count, 0u) << "the exempt block is not counted";
  EXPECT_EQ(h.free_count, erased_blocks());
  // Any block of a chain releases the whole chain: blocks 61 to 63 come back and only the 60
  // custom blocks stay taken.
  vtflash_chain_free(&h, B(62));  // the middle block
  EXPECT_EQ(h.free_count, free0 - 60);
  EXPECT_EQ(h.appl[0].appl, VTFLASH_NONE);
  EXPECT_EQ(h.appl_count, 0u);
  EXPECT_EQ(h.free_count, erased_blocks());
  vtflash_complete_free(&h);
  EXPECT_EQ(h.free_count, free0);
  EXPECT_EQ(h.custom, VTFLASH_NONE);
  EXPECT_EQ(word(VTFLASH_EXEMPT + 0x100), 0xC0FFEE00u) << "the exempt block keeps its contents";
  EXPECT_EQ(erased_blocks(), kAllocatable);
  vtflash_handle_type again{};
  vtflash_init(&again);
  // Compares the handles byte for byte, so the releases must leave the same values in it as a scan
  // of the emptied flash.
  EXPECT_EQ(std::memcmp(&again, &h, sizeof h), 0) << "a new scan gives the same handle";
}

TEST_F(VtFlash, FlightRecorderFreeKeepsTheOtherSlots) {
  // With location 1 data chains keep their own slots, so slots 0 and 2 can be in use together.
  vt3615_cfg_section->bs_appl_location = 1;
  vtflash_init(&h);
  const uint32_t head = vtflash_chain_malloc(&h, 10, VTFLASH_TAG_HEAD, 0, 0);
  ASSERT_NE(head, 0u);
  ASSERT_NE(vtflash_chain_malloc(&h, 10, VTFLASH_TAG_DATA, 0, 0), 0u);
  ASSERT_NE(vtflash_chain_malloc(&h, 10, VTFLASH_TAG_DATA, 2, 0), 0u);
  // Slots 0 and 2 set up; slot 2's table holds 300 entries without an end mark, of which a
  // release keeps 250.
  for (uint32_t c : {0u, 2u}) {
    // Slot 0's table starts at +0x30000 and slot 2's at +0x32000, with 128 bytes to an entry.
    const uint32_t config = head + 0x8000 * (c + 1), table = head + 0x30000 + c * 0x1000;
    put(config, VTFLASH_FLREC_MAGIC);
    put(config + 4, table);
    put(config + 8, h.data[c]);
    for (uint32_t e = 0; e < (c == 2 ? 300u : 1u); ++e) {
      put(table + 128 * e, 0);
      // Gives each entry its own value, so a moved or mixed-up entry is noticed: slot 2's entry
      // 249 reads 0xE00002F9.
      put(table + 128 * e + 4, 0xE0000000u | (c << 8) | e);
    }
    // The end mark, a 1 in the first word behind slot 0's single entry.
    if (c == 0) put(table + 128, 1);
  }
  // Taken before the release, which rewrites the header block. The copy starts at slot 2's
  // configuration header, so offset 0 here is head + 0x18000.
  std::vector<uint8_t> before(sim_flash_contents() + (head - VTFLASH_BASE) + 0x18000,
                              sim_flash_contents() + (head - VTFLASH_BASE) + kBlock);
  vtflash_flight_rec_free(&h, 0);
  EXPECT_EQ(h.data[0], VTFLASH_NONE);
  EXPECT_NE(h.data[2], VTFLASH_NONE);
  EXPECT_EQ(word(head + 0x8000), VTFLASH_NONE) << "slot 0's set-up is gone";
  const uint8_t* after = sim_flash_contents() + (head - VTFLASH_BASE) + 0x18000;
  // Slot 2's header and table come back byte for byte; slot 0's table was not kept.
  EXPECT_EQ(std::memcmp(after, before.data(), 0x8000), 0) << "slot 2's configuration header";
  // The offset comes to 0x1A000 in the copy, which is head + 0x32000, and 250 entries make 32000
  // bytes.
  EXPECT_EQ(std::memcmp(after + 0x30000 - 0x18000 + 0x2000, before.data() + 0x30000 - 0x18000 + 0x2000, 250 * 128), 0);
  // This word was programmed as 0 above, so reading it erased proves the entry was dropped.
  EXPECT_EQ(word(head + 0x32000 + 250 * 128), VTFLASH_NONE) << "entry 251 was not kept";
  EXPECT_EQ(word(head + 0x32000 + 249 * 128 + 4), 0xE0000200u | 249u);
  EXPECT_EQ(word(head), VTFLASH_TAG_HEAD);
  EXPECT_EQ(word(head + 36), VTFLASH_VALID);
  vtflash_flight_rec_free(&h, 2);
  EXPECT_EQ(h.flrec_head, VTFLASH_NONE) << "no data chain left: the header block goes too";
  EXPECT_EQ(h.free_count, erased_blocks());
}

}  // namespace
