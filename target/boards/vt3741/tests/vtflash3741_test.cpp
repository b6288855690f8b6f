// The common flash management, command machine and non-volatile data over the unit's four
// chips: the fixed area of 54 blocks above 0x02200000, headers kept most significant half
// first, chains surviving a new start-up, the complete clear taking the eight blocks below
// the area, and an erase suspended on only some of its chips.
#include <gtest/gtest.h>

#include <cstring>

#include "flash3741.h"
#include "vt3741.h"
#include "vtflash.h"
#include "vtflash_cmd.h"
#include "vtnvdata.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

namespace {

constexpr uint32_t kBlock = FLASH3741_BLOCK;
constexpr uint32_t kArea = VTFLASH_BASE;
// Block i of the managed area by index, with no range check: B(53) = 0x02200000 + 53 * 0x40000 =
// 0x02F40000, the last of the 54 blocks, and the tests stay below that.
constexpr uint32_t B(uint32_t i) { return kArea + i * kBlock; }

// Maps a flash address to the simulator's own bytes, past the driver. Tests use it to plant
// contents no program operation would leave and to check results without trusting the read path.
// The address must lie at or above FLASH3741_BASE.
uint8_t* at(uint32_t address) { return sim_flash_contents() + (address - FLASH3741_BASE); }
// A management word as the flash keeps it (and the host reads it): most significant byte first.
uint32_t word(uint32_t address) {
  const uint8_t* p = at(address);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

struct Vtflash3741 : testing::Test {
  static void SetUpTestSuite() {
    const sim_flash_geometry g = {
        .base = FLASH3741_BASE, .size = FLASH3741_WINDOW, .block = kBlock, .lanes = 4, .write_width = 16};
    ASSERT_EQ(sim_flash_start_geometry(nullptr, &g), 0);
  }
  void SetUp() override {
    // Knobs and contents are set back before every test, so a changed erase time or planted bytes
    // cannot reach the next one.
    sim_flash_reset_knobs();
    sim_flash_format();
    sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);  // polls see time pass
    // Well above 13, so the rule for older units stays off unless a test lowers the revision
    // before the start-up.
    vt3741_cfg_section->revision = 20;
    vt3741_cfg_section->sel_flag = 2;
    vt3741_cfg_section->vtflash_error_state = vt3741_cfg_section->flash_error_state = 0;
  }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    sim_flash_reset_knobs();
  }
  // Stands for a board start-up: the handle is rebuilt from what the flash holds. It is always the
  // same global object, so a second call overwrites what references from the first one see. The
  // error check is an EXPECT because a fatal assertion cannot be used in a function that returns a
  // value.
  static vtflash_handle_type& start() {
    vtflash_init(&vt3741_flash_handle);
    EXPECT_EQ(vt3741_cfg_section->vtflash_error_state, 0u);
    return vt3741_flash_handle;
  }
};

TEST_F(Vtflash3741, ChainsInTheFixedAreaSurviveAStartUp) {
  vtflash_handle_type& h = start();
  EXPECT_EQ(h.block_count, 54u);
  EXPECT_EQ(h.free_count, 54u);
  EXPECT_EQ(h.block[0], 0x02200000u);
  EXPECT_EQ(h.block[53], 0x02F40000u);
  EXPECT_EQ(h.payload, kBlock - VTFLASH_HEADER_SIZE);

  // One byte more than two payloads forces a third block, so the chain takes B(0) to B(2) and
  // leaves 54 - 3 = 51 free.
  const uint32_t head = vtflash_chain_malloc(&h, 2 * h.payload + 1, VTFLASH_TAG_CUST, 0, 0);
  ASSERT_EQ(head, B(0)) << vt3741_cfg_section->vtflash_error_state;
  EXPECT_EQ(word(B(0)), VTFLASH_TAG_CUST) << "the tag as the host reads it";
  EXPECT_EQ(word(B(0) + 4 * VTFLASH_W_NEXT), B(1));
  EXPECT_EQ(word(B(1) + 4 * VTFLASH_W_PREVIOUS), B(0));
  EXPECT_EQ(word(B(2) + 4 * VTFLASH_W_SEQUENCE), 2u);
  EXPECT_EQ(word(B(2) + 4 * VTFLASH_W_VALIDITY), VTFLASH_VALID);
  uint32_t back[VTFLASH_HEADER_WORDS];
  // Read through the driver this time, and from the middle block: the count is the length of the
  // whole chain, not a position in it.
  ASSERT_EQ(vtflash_block_read32(B(1), VTFLASH_HEADER_WORDS, back), 0);
  EXPECT_EQ(back[VTFLASH_W_COUNT], 3u);
  // An address inside a block serves as well as its start. The status is 1 for a used block, 0 for
  // a free one and 2 outside the managed area.
  EXPECT_EQ(vtflash_block_status_get(B(2) + 8), 1);
  EXPECT_EQ(vtflash_block_status_get(B(3)), 0);
  EXPECT_EQ(vtflash_block_status_get(FLASH3741_BASE), 2) << "below the managed area";
  EXPECT_EQ(vtflash_block_status_get(VTFLASH_EXEMPT), 2) << "the boot area";
  EXPECT_EQ(vtflash_switch_position_get(), 0u);

  vtflash_handle_type& again = start();
  EXPECT_EQ(again.custom, B(0));
  EXPECT_EQ(again.free_count, 51u);
  // Freeing through a middle block releases the whole chain, head included, so the count returns
  // to 54.
  vtflash_chain_free(&again, B(1));
  EXPECT_EQ(again.custom, VTFLASH_NONE);
  EXPECT_EQ(again.free_count, 54u);
  // A free block is not blank: its tag reads erased while its validity word still holds the
  // marker.
  EXPECT_EQ(word(B(1)), VTFLASH_NONE);
  EXPECT_EQ(word(B(1) + 4 * VTFLASH_W_VALIDITY), VTFLASH_VALID);
}

TEST_F(Vtflash3741, CompleteClearTakesTheBlocksBelowTheArea) {
  vtflash_handle_type& h = start();
  ASSERT_NE(vtflash_chain_malloc(&h, 16, VTFLASH_TAG_NVDA, 0, 0), 0u);
  // Patterns behind the header words in the first and the last of the eight lower blocks; a clear
  // that only rewrote headers would leave them.
  std::memset(at(FLASH3741_BASE + 0x100), 0x12, 8);
  std::memset(at(FLASH3741_BASE + 7 * kBlock + 0x40), 0x34, 8);
  vtflash_complete_free(&h);
  EXPECT_EQ(vt3741_cfg_section->vtflash_error_state, 0u);
  EXPECT_EQ(h.free_count, 54u);
  EXPECT_EQ(h.nvdata, VTFLASH_NONE);
  for (uint32_t b = FLASH3741_BASE; b < VTFLASH_EXEMPT; b += kBlock) {
    SCOPED_TRACE(b);
    EXPECT_EQ(word(b), VTFLASH_NONE);
    EXPECT_EQ(word(b + 4 * VTFLASH_W_VALIDITY), VTFLASH_VALID);
  }
  EXPECT_EQ(word(FLASH3741_BASE + 0x100), VTFLASH_NONE);
  EXPECT_EQ(word(FLASH3741_BASE + 7 * kBlock + 0x40), VTFLASH_NONE);
}

TEST_F(Vtflash3741, OlderUnitsMarkAFullyErasedBlockFree) {
  vt3741_cfg_section->revision = 13;
  std::memset(at(B(4)), 0xFF, 64);  // word 9 erased too: no header at all
  std::memset(at(B(9)), 0xFF, 64);
  vtflash_handle_type& h = start();
  EXPECT_EQ(h.free_count, 54u);
  EXPECT_EQ(word(B(4) + 4 * VTFLASH_W_VALIDITY), VTFLASH_VALID);
  EXPECT_EQ(word(B(9) + 4 * VTFLASH_W_VALIDITY), VTFLASH_VALID);

  vt3741_cfg_section->revision = 14;  // newer devices: two such blocks are no erase to repeat
  std::memset(at(B(4)), 0xFF, 64);
  std::memset(at(B(9)), 0xFF, 64);
  // Called directly because start() would report the error that is expected here.
  vtflash_init(&vt3741_flash_handle);
  EXPECT_EQ(vt3741_cfg_section->vtflash_error_state, static_cast<uint32_t>(VTFLASH_E_ERASE_INFO));
}

TEST_F(Vtflash3741, AnOlderRecorderLayoutIsNotTakenForStrayBlocks) {
  const uint8_t marker[4] = {'H', 'l', 'R', 'c'};
  std::memcpy(at(B(0)), marker, 4);
  std::memset(at(B(1)), 0x5A, 64);  // word 9 too: it cannot take the release marker
  vtflash_handle_type& h = start();
  EXPECT_EQ(h.block_count, 54u);
  EXPECT_EQ(h.free_count, 0u) << "nothing to allocate from";
  EXPECT_EQ(word(B(0)), VTFLASH_FLREC_MAGIC);
  EXPECT_EQ(word(B(1)), 0x5A5A5A5Au) << "no block erased";
  EXPECT_EQ(vtflash_chain_malloc(&h, 16, VTFLASH_TAG_NVDA, 0, 0), 0u);
  EXPECT_EQ(vt3741_cfg_section->vtflash_error_state, static_cast<uint32_t>(VTFLASH_E_NO_SPACE));
  // The refused allocation left its code here; it is cleared so that the next check sees only what
  // the complete clear reports.
  vt3741_cfg_section->vtflash_error_state = 0;
  vtflash_complete_free(&h);
  EXPECT_EQ(vt3741_cfg_section->vtflash_error_state, 0u) << "blocks of foreign data are cleared as well";
  EXPECT_EQ(word(B(0)), VTFLASH_NONE) << "until the flash is cleared";
  EXPECT_EQ(word(B(1)), VTFLASH_NONE);
  EXPECT_EQ(start().free_count, 54u);
}

TEST_F(Vtflash3741, NonVolatileDataComesBackAfterAStartUp) {
  start();
  vtnvdata_init();
  uint32_t value = 0;
  const uint32_t fallback = 7, kept = 0xA1B2C3D4u;
  vtnvdata_read("speed", &value, sizeof value, &fallback);
  EXPECT_EQ(value, fallback);
  vtnvdata_write("speed", &kept, sizeof kept);
  vtnvdata_flashtransfer();
  start();
  vtnvdata_reinit();
  // The fallback is still 7, so reading 0xA1B2C3D4 shows that a stored value was found and the
  // default not used.
  vtnvdata_read("speed", &value, sizeof value, &fallback);
  EXPECT_EQ(value, kept);
}

// The machine's erase on a block whose chips take different times: suspended for a read when
// two chips are done and two are not, it is reported done only once all four have erased.
struct Machine3741 : Vtflash3741 {
  // The queue entry keeps the addresses of these members, so they must last through the test body;
  // locals of SetUp would be gone by then.
  uint16_t demand = 4, count = 0;
  uint32_t *buffer = nullptr, *indexes = nullptr;
  void SetUp() override {
    Vtflash3741::SetUp();
    VTFlashGlobalInit = 0;
    // State 1 is the idle machine; 4, seen in the test below, is an erase being waited for.
    VTFlashState = 1;
    VTFlashCommandRequest = 0;
    VTFlashWriteDataFlag = VTFlashEraseBufferFlag = VTFlashEraseSuspendFlag = VTFlashEraseResumeFlag = 0;
    VTFlashQueueHandle[0] = {0, &demand, &count, &buffer, &indexes};
    VTFlashQueueHandleNum = 1;
    vtflash_command_init();
  }
  // Queues a command and returns its index, which together with the same priority is what
  // vtflash_command_executed needs to find the result. The -2 remains if the request sets no
  // index.
  static int32_t request(uint16_t cmd, uint16_t prio, uint32_t address, const void* data) {
    int32_t index = -2;
    EXPECT_EQ(vtflash_command_request(cmd, prio, address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data)),
                                      &index),
              0);
    return index;
  }
};

TEST_F(Machine3741, AnEraseSuspendedOnTwoChipsIsNotFinished) {
  const uint32_t b = B(6);
  std::memset(at(b), 0, 8);  // one word on every chip
  for (unsigned d = 0; d < 4; ++d) sim_flash_erase_time(d, d < 2 ? 100000u : 50000000u);  // 0.1 ms, 50 ms
  uint32_t unit[VTFLASH_UNIT_WORDS];
  const int32_t erase = request(VTFLASH_CMD_ERASE, 3, b, nullptr);
  vtflash_background_service();
  ASSERT_EQ(VTFlashState, 4u) << "the erase is running";
  // Advances 1 ms: past the 0.1 ms of chips 0 and 1, far short of the 50 ms of chips 2 and 3.
  sim_clock_advance(sim_tsc_hz() / 1000u);  // chips 0 and 1 are done
  // Priority 1 overtakes the erase at 3. The single service call that follows suspends the erase,
  // reads from another block and resumes the erase.
  const int32_t read = request(VTFLASH_CMD_READ, 1, B(7), unit);
  vtflash_background_service();
  EXPECT_EQ(vtflash_command_executed(1, read), VTFLASH_RESULT_DONE);
  EXPECT_EQ(vtflash_command_executed(3, erase), VTFLASH_RESULT_NONE) << "two chips were suspended, not finished";
  EXPECT_EQ(VTFlashState, 4u) << "resumed after the read and waited for again";

  uint16_t result = VTFLASH_RESULT_NONE;
  // The bound turns an erase that never completes into a failed check instead of a hang.
  for (int i = 0; i < 200000 && result == VTFLASH_RESULT_NONE; ++i) {
    vtflash_background_service();
    result = vtflash_command_executed(3, erase);
  }
  EXPECT_EQ(result, VTFLASH_RESULT_DONE);
  // Eight bytes span all four chips at 16 bits each, so a chip reported too early would still show
  // its zeros.
  for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(at(b)[k], 0xFFu) << "byte " << k << " erased when reported";
}

}  // namespace
