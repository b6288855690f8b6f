// The chip driver on the flash model: range checks, buffered programs split at block
// ends, verification, time-outs from the CFI data, error status and erase suspend.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "flash3615_ram_internal.h"
#include "flash_fixture.hpp"

namespace {

constexpr uint32_t kBase = FLASH3615_BASE;
constexpr uint32_t kBlock = SIM_FLASH_BLOCK;
// The first address past the flash, so an access that starts here is already out of range.
constexpr uint32_t kEnd = kBase + SIM_FLASH_SIZE;

using Flash3615 = FlashFixture;

// Every row must be settled by the argument checks alone. The erase of a block plus one byte
// breaks both the range and the alignment rule, and its expected 2 fixes that the range is judged
// first. The empty write at the end address returns 0 because a zero count is accepted before the
// range is looked at.
TEST_F(Flash3615, RangeAndAlignmentChecksTouchNothing) {
  uint32_t words[16] = {}, out[4];
  const struct {
    const char* what;
    int (*call)(uint32_t*, uint32_t*);
    int rc;
  } rows[] = {
      {"empty erase", [](uint32_t*, uint32_t*) { return flash3615_clear(kBase, 0); }, 0},
      {"unaligned erase", [](uint32_t*, uint32_t*) { return flash3615_clear(kBase + 2, 4); }, 3},
      {"erase one byte past", [](uint32_t*, uint32_t*) { return flash3615_clear(kEnd - kBlock, kBlock + 1); }, 2},
      {"erase below", [](uint32_t*, uint32_t*) { return flash3615_clear(kBase - 4, 8); }, 2},
      {"word past", [](uint32_t*, uint32_t*) { return flash3615_write32(kEnd, 0); }, 2},
      {"unaligned word", [](uint32_t*, uint32_t*) { return flash3615_write32(kBase + 1, 0); }, 3},
      {"block past", [](uint32_t* w, uint32_t*) { return flash3615_block_write32(kEnd - 8, 3, w); }, 2},
      {"no words", [](uint32_t* w, uint32_t*) { return flash3615_block_write32(kEnd, 0, w); }, 0},
      {"aligned past", [](uint32_t* w, uint32_t*) { return flash3615_aligned_block_write32(kEnd, w); }, 2},
      {"aligned below", [](uint32_t* w, uint32_t*) { return flash3615_aligned_block_write32(0x17FFFFC0u, w); }, 2},
      {"read past", [](uint32_t*, uint32_t* o) { return flash3615_read32(kEnd, o); }, 2},
      {"block read past", [](uint32_t*, uint32_t* o) { return flash3615_block_read32(kEnd - 4, 2, o); }, 2},
      {"lock status past", [](uint32_t*, uint32_t* o) { return flash3615_block_lock_status_get(kEnd, o); }, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Cleared for each row, so the count below belongs to this call alone.
    sim_flash_log_clear();
    EXPECT_EQ(r.call(words, out), r.rc);
    EXPECT_EQ(sim_flash_log_count(), 0u) << "no bus traffic";
  }
}

TEST_F(Flash3615, BufferedProgramSplitsAtTheBlockEnd) {
  uint32_t src[20];
  for (uint32_t i = 0; i < 20; ++i) src[i] = 0xA5000000u | i;
  const uint32_t at = kBase + kBlock - 32;  // 8 words before the end of block 0
  // Formatting leaves a mark at byte 36 of each block. The last 12 words of the write cover bytes
  // 0 to 47 of block 1, and since a program cannot set bits, the mark would make the read-back
  // fail.
  ASSERT_EQ(flash3615_clear(kBase + kBlock, 4), 0);  // its free mark is in the way
  // Drops the erase's traffic, so the buffers found below come from the write.
  sim_flash_log_clear();
  ASSERT_EQ(flash3615_block_write32(at, 20, src), 0);
  std::vector<uint32_t> counts;  // the word written after a buffer was granted
  const auto l = log();
  // Looks for a buffer command, a status read with both devices ready, and then a write: that
  // write is the count word. Polls answered busy do not match, because the ready bits are missing.
  for (size_t i = 2; i < l.size(); ++i)
    if (l[i].write && !l[i - 1].write && l[i - 2].write && l[i - 2].value == FLASH3615_CMD_BUFFER &&
        (l[i - 1].value & FLASH3615_ST_READY) == FLASH3615_ST_READY)
      counts.push_back(l[i].value);
  EXPECT_EQ(counts, (std::vector<uint32_t>{7u * 0x10001u, 11u * 0x10001u})) << "buffers of 8 and 12 words";
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(word(at + 4 * i), src[i]) << i;
  // Byte 48 is the first word behind the data and must still be erased.
  EXPECT_EQ(word(kBase + kBlock + 48), 0xFFFFFFFFu);
}

TEST_F(Flash3615, ProgramsOnlyClearBitsAndEraseSetsThemAgain) {
  const uint32_t at = kBase + 3 * kBlock + 0x100;
  // The word is still erased, so this value needs bits cleared and none set.
  ASSERT_EQ(flash3615_write32(at, 0xF0F0FFFFu), 0);
  EXPECT_EQ(sim_flash_set_attempts(), 0u);
  // 0xF0F0FFFF AND 0x0F0F0F0F leaves 0x00000F0F. In the upper half the new value has ones where
  // the old one has zeros, while the lower half was all ones, so one device alone counts an
  // attempt to set bits.
  EXPECT_EQ(flash3615_write32(at, 0x0F0F0F0Fu), 16) << "the word reads back as the AND of both";
  EXPECT_EQ(word(at), 0x00000F0Fu);
  EXPECT_EQ(sim_flash_set_attempts(), 1u) << "device 1 was asked to set bits";
  uint32_t w = 0;
  ASSERT_EQ(flash3615_read32(at, &w), 0);
  EXPECT_EQ(w, 0x00000F0Fu);
  // Four bytes are enough to erase the whole block, which the lost mark at byte 36 shows; the next
  // block's mark must survive.
  ASSERT_EQ(flash3615_clear(at, 4), 0);
  EXPECT_EQ(word(at), 0xFFFFFFFFu);
  EXPECT_EQ(word(kBase + 3 * kBlock + 36), 0xFFFFFFFFu) << "the erase took the whole block, its free mark too";
  EXPECT_EQ(word(kBase + 4 * kBlock + 36), SIM_FLASH_FREE_MARK) << "and no more";
}

TEST_F(Flash3615, StuckBitFailsVerification) {
  const uint32_t at = kBase + 0x200;
  // The fault sits in the second word, so the first one verifies and the mismatch must be caught
  // by the comparison of the remaining words. The single-word write then meets the same bit
  // through its own read-back.
  sim_flash_stuck_bits(at + 4 - kBase, 0x00000100u);
  const uint32_t src[2] = {0x12345678u, 0x00000000u};
  EXPECT_EQ(flash3615_block_write32(at, 2, src), 16);
  EXPECT_EQ(flash3615_write32(at + 4, 0), 16);
}

// An error bit in one device does not make the status wait fail, so the write goes on to the
// read-back and gives 16. With the bit in both devices the wait itself returns 7, for a program as
// for an erase.
TEST_F(Flash3615, DeviceErrorNeedsBothDevices) {
  const uint32_t src[4] = {1, 2, 3, 4};
  sim_flash_error_bits(1, SIM_FLASH_SR_DEVICE_ERROR);
  int one = flash3615_block_write32(kBase + 0x400, 4, src);
  EXPECT_NE(one, 7);
  // The source values are small, so their upper halves are zero; a device that did not program
  // still holds ones there.
  EXPECT_EQ(one, 16) << "device 1 kept its halves";
  sim_flash_error_bits(0, SIM_FLASH_SR_DEVICE_ERROR);
  EXPECT_EQ(flash3615_block_write32(kBase + 0x440, 4, src), 7);
  EXPECT_EQ(flash3615_clear(kBase + kBlock, kBlock), 7);
}

TEST_F(Flash3615, TimeoutsComeFromTheCfiData) {
  const struct {
    uint8_t buffer_typ, erase_typ, buffer_max, erase_max;
    double buffer, erase;
  } rows[] = {{9, 10, 2, 2, 2.048e-3, 4.096}, {0, 0, 0, 0, 0.001, 4.0}, {9, 0, 0, 3, 0.001, 4.0}, {5, 8, 3, 1, 256e-6, 0.512}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.buffer);
    // Restored for each row, or a row that expects the defaults would see the limits of the row
    // before.
    flash3615_max_erase_timeout = 4.0, flash3615_max_write_buffer_timeout = 0.001;
    sim_flash_cfi(SIM_FLASH_DEVICES, r.buffer_typ, r.erase_typ, r.buffer_max, r.erase_max);
    flash3615_flash_timeouts_get();
    EXPECT_DOUBLE_EQ(flash3615_max_write_buffer_timeout, r.buffer);
    EXPECT_DOUBLE_EQ(flash3615_max_erase_timeout, r.erase);
  }
  // The larger of the two devices' exponents counts.
  sim_flash_cfi(0, 9, 10, 2, 2);
  sim_flash_cfi(1, 7, 10, 3, 2);
  flash3615_flash_timeouts_get();
  // The typical value comes from device 0 and the multiplier from device 1: 512 us times 8 is
  // 4.096 ms. Neither device's own pair gives that, so this shows that each entry is compared
  // separately.
  EXPECT_DOUBLE_EQ(flash3615_max_write_buffer_timeout, 512e-6 * 8);
}

// With a device that stays busy, each call must give 10 no earlier than its limit. Both writes
// stop while waiting for a buffer, so the buffer limit applies to them.
TEST_F(Flash3615, NeverReadyTimesOutAtTheLimit) {
  sim_flash_cfi(SIM_FLASH_DEVICES, 9, 1, 2, 1);  // 2.048 ms per buffer, 4 ms per erase
  flash3615_flash_timeouts_get();
  sim_flash_never_ready(1);
  const uint32_t src[1] = {0};
  const struct {
    const char* what;
    int (*call)(const uint32_t*);
    double limit;
  } rows[] = {{"buffer", [](const uint32_t* s) { return flash3615_block_write32(kBase, 1, s); }, 2.048e-3},
              {"erase", [](const uint32_t*) { return flash3615_clear(kBase, 4); }, 4e-3},
              {"aligned", [](const uint32_t* s) { return flash3615_aligned_block_write32(kBase, s); }, 2.048e-3}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const double start = board_seconds();
    EXPECT_EQ(r.call(src), 10);
    const double waited = board_seconds() - start;
    EXPECT_GE(waited, r.limit);
    // The margin covers the steps of the clock and the last status read, which the wait makes
    // after it has seen the limit pass.
    EXPECT_LT(waited, r.limit * 1.5);
  }
}

// A stall right behind a status read that shows the chip busy (an interrupt, a busy host)
// outlasts both the chip's operation and the poll's limit: the chip finished meanwhile, so
// each poll must count it ready rather than time out; a chip still busy after the stall
// times out. Both limits are 1 ms and the stall 3 ms; the buffer polls meet a running erase
// of another block.
TEST_F(Flash3615, StallAfterABusyStatusReadCountsAChipThatFinished) {
  constexpr uint32_t kErasing = kBase + 5 * kBlock, kTarget = kBase + 6 * kBlock + 0x100;
  // Static, so that the lambdas can use it without a capture; with one they would not convert to
  // plain function pointers.
  static const uint32_t src[16] = {0x0BADF00Du, 0x12345678u};
  const struct {
    const char* what;
    int (*call)();
    uint64_t busy_ns;  // the chip's erase
    int rc;
  } rows[] = {
      {"erase", [] { return flash3615_clear(kErasing, 4); }, 2000000, 0},
      {"buffer behind an erase",
       [] {
         flash3615_single_block_clear(kErasing);
         return flash3615_block_write32(kTarget, 2, src);
       },
       1500000, 0},
      {"aligned behind an erase",
       [] {
         flash3615_single_block_clear(kErasing);
         return flash3615_aligned_block_write32(kTarget, src);
       },
       1500000, 0},
      {"erase still running", [] { return flash3615_clear(kErasing, 4); }, 10000000, 10},
      {"buffer behind an erase still running",
       [] {
         flash3615_single_block_clear(kErasing);
         return flash3615_block_write32(kTarget, 2, src);
       },
       10000000, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A row can leave an erase running or a stall pending, so each starts with default knobs and a
    // fresh medium.
    sim_flash_reset_knobs();
    sim_flash_format();
    flash3615_max_erase_timeout = 0.001;
    sim_flash_timing(r.busy_ns, 20000, 10000);
    sim_flash_stall_after_read(1, 3000000);  // the poll's first status read
    const double start = board_seconds();
    EXPECT_EQ(r.call(), r.rc);
    // Without the stall a row could pass without testing the order of clock and status.
    EXPECT_GE(board_seconds() - start, 3e-3) << "the stall came";
    // A time-out returns with the devices still in status output.
    flash3615_reset();
  }
}

TEST_F(Flash3615, EraseSuspendsAndResumes) {
  const uint32_t block = kBase + 5 * kBlock;
  // A zero word in the block shows whether the erase has taken effect: it reads 0 before and all
  // ones after.
  ASSERT_EQ(flash3615_write32(block + 0x40, 0), 0);
  ASSERT_EQ(flash3615_single_block_clear(block), 0);
  uint32_t st = 0;
  flash3615_status_read(block, &st, 0);
  EXPECT_EQ(st & FLASH3615_ST_READY, 0u) << "erasing";
  flash3615_single_block_clear_suspend(block);
  flash3615_status_read(block, &st, 0);
  // The mask takes two bits from each half, ready and suspended. After the resume the same mask
  // must show ready alone.
  EXPECT_EQ(st & 0x00C000C0u, 0x00C000C0u) << "both suspended and ready";
  // A program elsewhere and a read while the erase waits.
  ASSERT_EQ(flash3615_write32(kBase + 0x800, 0x11111111u), 0);
  uint32_t w = 0;
  ASSERT_EQ(flash3615_read32(kBase + 0x800, &w), 0);
  EXPECT_EQ(w, 0x11111111u);
  EXPECT_EQ(word(block + 0x40), 0u) << "the suspended erase has not reached the word";
  // This variant waits for the erase to end, so the word can be checked straight away.
  ASSERT_EQ(flash3615_clear_resume(block), 0);
  EXPECT_EQ(word(block + 0x40), 0xFFFFFFFFu);
  flash3615_status_read(block, &st, 0);
  EXPECT_EQ(st & 0x00C000C0u, FLASH3615_ST_READY);
  flash3615_reset();
}

TEST_F(Flash3615, LocksAndQueries) {
  // Starts at a value the call cannot produce, so a 0 below proves that the result was written.
  uint32_t locked = 9;
  ASSERT_EQ(flash3615_block_lock_status_get(kBase + kBlock, &locked), 0);
  EXPECT_EQ(locked, 0u);
  EXPECT_EQ(flash3615_all_blocks_unlock(), 0);
  flash3615_reset();
  // The unlock shares its confirm command with the erase, and the intact mark shows that block 0
  // was not erased.
  EXPECT_EQ(word(kBase + 36), SIM_FLASH_FREE_MARK);
}

TEST_F(Flash3615, ExecuteInRamTakesOnlyItsList) {
  const uint32_t src[2] = {0xCAFE0000u, 0x0000BEEFu};
  EXPECT_EQ(flash3615_function_execute_in_ram(flash3615_ram_block_write32, kBase + 0x1000, 2,
                                              reinterpret_cast<uintptr_t>(src)),
            0);
  EXPECT_EQ(word(kBase + 0x1004), 0x0000BEEFu);
  // It has the right signature but no entry in the table, which is what must be refused with 5.
  auto other = [](uintptr_t, uintptr_t, uintptr_t) { return 0; };
  sim_flash_log_clear();
  EXPECT_EQ(flash3615_function_execute_in_ram(other, 0, 0, 0), 5);
  EXPECT_EQ(sim_flash_log_count(), 0u);
}

// A function whose code fills the RAM area to its last word still runs; one word more and
// it is refused before it touches the flash.
TEST_F(Flash3615, ExecuteInRamBoundsTheCodeByTheArea) {
  auto* code = std::find_if(flash3615_ram_codes, flash3615_ram_codes + flash3615_ram_code_count,
                            [](const flash3615_ram_code& c) { return c.function == flash3615_ram_write32; });
  ASSERT_NE(code, flash3615_ram_codes + flash3615_ram_code_count);
  // The table is shared by the whole test program, so the destructor puts the real length back
  // however the test ends.
  struct Restore {
    flash3615_ram_code* code;
    uint32_t words;
    ~Restore() { code->words = words; }
  } restore{code, code->words};
  const struct {
    uint32_t words;
    int rc;
  } rows[] = {{8191, 0}, {8192, 0}, {8193, 6}, {0xFFFFFFFFu, 6}};
  uint32_t at = kBase + 0x2000;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.words);
    code->words = r.words;
    sim_flash_log_clear();
    EXPECT_EQ(flash3615_function_execute_in_ram(flash3615_ram_write32, at, 0x12345678u, 0), r.rc);
    EXPECT_EQ(word(at), r.rc ? 0xFFFFFFFFu : 0x12345678u);
    if (r.rc) {
      EXPECT_EQ(sim_flash_log_count(), 0u) << "refused before any bus access";
    }
    // A fresh erased word for each row, so that a refused call can be told by the ones it leaves.
    at += 4;
  }
}

}  // namespace
