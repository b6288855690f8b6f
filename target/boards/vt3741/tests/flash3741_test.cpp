// The unit's flash chip driver on the flash model in the unit's geometry (four chips
// interleaved by 16-bit lane): range checks, buffered programs split by lane and at
// block ends, lock bits, time-outs from the chips' CFI data, and erase suspend when the
// chips of one block do not agree.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "flash3741.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

namespace {

constexpr uint32_t kBase = FLASH3741_BASE;
// The driver's erase unit. Tests use it to step from one block to the next and, as a power of two,
// to mask an address down to its offset within a block.
constexpr uint32_t kBlock = FLASH3741_BLOCK;
constexpr uint32_t kEnd = FLASH3741_END;

// The model is started once for the whole suite, so state would leak from test to test. SetUp
// therefore puts back the knobs, the contents, the clock step and the driver's two time limits,
// and TearDown stops the clock step again for code outside this suite.
struct Flash3741 : testing::Test {
  static void SetUpTestSuite() {
    const sim_flash_geometry g = {
        .base = kBase, .size = FLASH3741_WINDOW, .block = kBlock, .lanes = 4, .write_width = 16};
    ASSERT_EQ(sim_flash_start_geometry(nullptr, &g), 0);
  }
  void SetUp() override {
    sim_flash_reset_knobs();
    // 0xFF is the erased state. Programming flash can only turn ones into zeros, so words left by
    // an earlier test would spoil the next program at the same address.
    std::memset(sim_flash_contents(), 0xFF, FLASH3741_WINDOW);
    // Reading the clock moves it on by one microsecond, so a poll with a 1 ms limit gives up after
    // about a thousand reads instead of spinning on a clock that stands still.
    sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);  // polls see time pass
    // Both limits are globals of the driver, in seconds. The CFI test has the driver recompute
    // them and the stall test shortens the erase limit, so they are set afresh here.
    flash3741_max_erase_timeout = 4.0;
    flash3741_max_write_buffer_timeout = 0.001;
  }
  void TearDown() override {
    sim_clock_set_read_increment(0);
    sim_flash_reset_knobs();
  }
  static std::vector<sim_flash_access> log() {
    // Sized for a full log first, then cut to the number of entries the model handed over.
    std::vector<sim_flash_access> out(SIM_FLASH_LOG);
    out.resize(sim_flash_log(out.data(), out.size()));
    return out;
  }
  // A 16-bit word of the contents as stored, most significant byte first.
  static uint16_t half(uint32_t address) {
    const uint8_t* p = sim_flash_contents() + (address - kBase);
    // Put together byte by byte, so the result does not depend on the host's byte order: stored
    // 0x12, 0x34 gives 0x1234. This looks straight at the model's memory and adds no bus access to
    // the log.
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  // The count words of the buffered programs: a write to a lane's command address right
  // after that lane granted its buffer.
  static std::vector<std::pair<unsigned, uint32_t>> buffer_counts() {
    std::vector<std::pair<unsigned, uint32_t>> out;
    // One small state per lane: 0 idle, 1 buffer command written, 2 a ready status read since. The
    // next write to the command address in state 2 is the count, after which the lane is idle
    // again, so the data words that follow are not mistaken for counts.
    std::vector<int> granted(4, 0);
    for (const auto& a : log()) {
      // Address bits 1 and 2 choose the lane: offset 0x24 shifted right is 0x12, whose low two
      // bits give lane 2.
      const unsigned lane = (a.offset >> 1) & 3u;
      // The command addresses are the first four 16-bit words of a block, one for each lane, hence
      // offsets below 8.
      const bool command_address = (a.offset & (kBlock - 1u)) < 8u;
      // The command is recognised by its value at whatever address, so test data must not contain
      // that value.
      if (a.write && a.value == FLASH3741_CMD_BUFFER) granted[lane] = 1;
      else if (!a.write && granted[lane] == 1 && (a.value & FLASH3741_ST_READY)) granted[lane] = 2;
      else if (a.write && granted[lane] == 2 && command_address) out.emplace_back(lane, a.value), granted[lane] = 0;
    }
    return out;
  }
};

TEST_F(Flash3741, RangeAndOddChecksComeBeforeAnyBusTraffic) {
  uint16_t words[4] = {}, out[2];
  uint32_t flag;
  // Lambdas without captures convert to plain function pointers, which lets calls of different
  // shapes share one table. Result 2 stands for out of range, 3 for an odd address or length, and
  // a length of zero succeeds with nothing done.
  const struct {
    const char* what;
    int (*call)(uint16_t*, uint16_t*, uint32_t*);
    int rc;
  } rows[] = {
      {"erase 4 bytes over the end", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_clear(kEnd - 2, 4); }, 2},
      {"erase an odd length", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_clear(kBase, 3); }, 3},
      {"erase nothing", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_clear(kBase, 0); }, 0},
      {"erase below", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_clear(kBase - 2, 4); }, 2},
      {"word at the end", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_write16(kEnd, 0); }, 2},
      {"odd word", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_write16(kBase + 1, 0); }, 3},
      {"long over the end", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_write32(kEnd - 2, 0); }, 2},
      {"block over the end", [](uint16_t* w, uint16_t*, uint32_t*) { return flash3741_block_write16(kEnd - 4, 3, w); }, 2},
      {"no words", [](uint16_t* w, uint16_t*, uint32_t*) { return flash3741_block_write16(kBase, 0, w); }, 0},
      {"lock in the boot area", [](uint16_t*, uint16_t*, uint32_t*) { return flash3741_block_lock(kEnd); }, 2},
      {"lock flag odd", [](uint16_t*, uint16_t*, uint32_t* f) { return flash3741_block_lock_status_get(kBase + 3, f); }, 3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Cleared for each row, so the zero count below speaks for that call alone.
    sim_flash_log_clear();
    EXPECT_EQ(r.call(words, out, &flag), r.rc);
    EXPECT_EQ(sim_flash_log_count(), 0u) << "no bus traffic";
  }
}

TEST_F(Flash3741, EraseReachesTheLastBlockAndEveryChip) {
  // Zero one byte in every 4 KiB of the last block, so that an erase covering just part of it
  // would show.
  for (uint32_t a = kEnd - kBlock; a < kEnd; a += 0x1000) sim_flash_contents()[a - kBase] = 0;
  ASSERT_EQ(flash3741_write16(kEnd - 2 * kBlock, 0x1234), 0);
  // Two bytes at the very end of the range are enough to erase the whole block that holds them.
  ASSERT_EQ(flash3741_clear(kEnd - 2, 2), 0);
  for (uint32_t a = kEnd - kBlock; a < kEnd; a += 0x1000) EXPECT_EQ(half(a), 0xFFFFu) << std::hex << a;
  EXPECT_EQ(half(kEnd - 2 * kBlock), 0x1234u) << "the block before is kept";
  for (unsigned d = 0; d < 4; ++d) EXPECT_EQ(sim_flash_device_mode(d), 0u) << "chip " << d << " reads its array";
}

TEST_F(Flash3741, WordsGoToTheirLanesAndReadBack) {
  ASSERT_EQ(flash3741_write16(kBase + 6, 0xBEEF), 0);
  // Offset 10 is not a multiple of four: the high half goes to lane 1 at offset 10 and the low
  // half to lane 2 at offset 12.
  ASSERT_EQ(flash3741_write32(kBase + 10, 0x12345678u), 0);
  EXPECT_EQ(half(kBase + 6), 0xBEEFu);
  EXPECT_EQ(half(kBase + 10), 0x1234u) << "high half at the address";
  EXPECT_EQ(half(kBase + 12), 0x5678u);
  uint16_t back[4];
  ASSERT_EQ(flash3741_block_read16(kBase + 6, 4, back), 0);
  // The second word, at offset 8, was not programmed and still reads as erased.
  EXPECT_EQ(std::vector<uint16_t>(back, back + 4), (std::vector<uint16_t>{0xBEEF, 0xFFFF, 0x1234, 0x5678}));
  // a bit that stays 1 fails the verification
  sim_flash_stuck_bits(kBase + 0x100 - kBase, 0x00010000u);
  // Result 16 reports that the word read back differs from the one asked for, even though the chip
  // finished its program.
  EXPECT_EQ(flash3741_write16(kBase + 0x100, 0x0000), 16);
}

TEST_F(Flash3741, BufferedProgramsFollowTheLanes) {
  std::vector<uint16_t> src(10);
  // The low byte carries the index, so a word that lands in the wrong place or lane shows up in
  // the comparison.
  for (uint16_t i = 0; i < 10; ++i) src[i] = static_cast<uint16_t>(0xA500 | i);
  sim_flash_log_clear();
  ASSERT_EQ(flash3741_block_write16(kBase + 0x24, 10, src.data()), 0);  // lane 2
  // 2 words on lanes 2 and 3 (one each), then 8 on lanes 0-3 (two per chip)
  EXPECT_EQ(buffer_counts(), (std::vector<std::pair<unsigned, uint32_t>>{{2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}}));
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(half(kBase + 0x24 + 2 * i), src[i]) << i;

  std::vector<uint16_t> big(70);
  for (uint16_t i = 0; i < 70; ++i) big[i] = static_cast<uint16_t>(0x5A00 | i);
  const uint32_t at = kBase + kBlock - 16;  // 8 words before the end of block 0
  sim_flash_log_clear();
  ASSERT_EQ(flash3741_block_write16(at, 70, big.data()), 0);
  // Four counts for the piece before the block end, four for the 60-word piece and two for the
  // rest make ten. The 60 words take 120 bytes, so the rest starts on lane 0 again.
  const auto counts = buffer_counts();
  ASSERT_EQ(counts.size(), 10u);
  EXPECT_EQ(counts[0].second, 1u) << "cut at the block end: 8 words, two per chip";
  EXPECT_EQ(counts[4].second, 14u) << "then 60 of the 62 left, 15 per chip";
  EXPECT_EQ(counts[8], (std::pair<unsigned, uint32_t>{0, 0})) << "and the last two one by one";
  EXPECT_EQ(counts[9], (std::pair<unsigned, uint32_t>{1, 0}));
  for (uint32_t i = 0; i < 70; ++i) EXPECT_EQ(half(at + 2 * i), big[i]) << i;
}

TEST_F(Flash3741, AlignedProgramStartsWithoutWaiting) {
  std::vector<uint16_t> src(64);
  for (uint16_t i = 0; i < 64; ++i) src[i] = static_cast<uint16_t>(0x3C00 | i);
  sim_flash_timing(2000000u, 200000u, 10000u);  // 200 us per buffer
  // 64 words are 128 bytes, 16 words for each chip. A result of 0 here means the program was
  // started, not that it has ended; the caller must poll for that.
  ASSERT_EQ(flash3741_aligned_block_write16(kBase + 0x80, src.data()), 0);
  uint32_t status;
  flash3741_status_read(kBase, &status, 1);
  EXPECT_EQ(status & FLASH3741_ST_READY, 0u) << "still programming";
  // The comma reads a fresh status on each pass before its ready bit is tested.
  while (flash3741_status_read(kBase, &status, 0), !(status & FLASH3741_ST_READY)) {
  }
  flash3741_reset();
  for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(half(kBase + 0x80 + 2 * i), src[i]) << i;
  EXPECT_EQ(flash3741_aligned_block_write16(kBase + 0x40, src.data()), 3) << "not on a 128-byte boundary";
}

TEST_F(Flash3741, LockBitsRefuseErasesUntilUnlocked) {
  // Neither 0 nor 1, so the check below also proves that the call stored a flag.
  uint32_t locked = 9;
  ASSERT_EQ(flash3741_block_lock(kBase + 3 * kBlock), 0);
  ASSERT_EQ(flash3741_block_lock_status_get(kBase + 3 * kBlock + 0x100, &locked), 0);
  EXPECT_EQ(locked, 1u);
  ASSERT_EQ(flash3741_block_lock_status_get(kBase + 2 * kBlock, &locked), 0);
  EXPECT_EQ(locked, 0u);
  // Result 7 is the refusal of a locked block.
  EXPECT_EQ(flash3741_clear(kBase + 3 * kBlock, 2), 7);
  flash3741_status_clear(kBase + 3 * kBlock);  // the chips keep the error until told
  ASSERT_EQ(flash3741_all_blocks_unlock(), 0);
  EXPECT_EQ(flash3741_clear(kBase + 3 * kBlock, 2), 0);
}

TEST_F(Flash3741, TimeOutsComeFromTheLargestChipValues) {
  sim_flash_never_ready(1);
  EXPECT_EQ(flash3741_write16(kBase, 0), 10);
  sim_flash_never_ready(0);
  flash3741_reset();

  sim_flash_cfi(4, 8, 10, 2, 2);
  sim_flash_cfi(2, 9, 11, 1, 3);  // one chip slower: 512 us x 4 and 2 s x 8
  flash3741_flash_timeouts_get();
  // The largest typical time and the largest factor are taken separately, even from different
  // chips. Chip 2 gives 2^9 = 512 us but a factor of only 2; the factor 2^2 = 4 comes from the
  // others. The limit is thus 2.048 ms, where any single chip's own pair gives 1.024 ms.
  EXPECT_DOUBLE_EQ(flash3741_max_write_buffer_timeout, 512e-6 * 4);
  // Here both values are chip 2's: 2^11 ms = 2.048 s, times 2^3 = 8, makes 16.384 s.
  EXPECT_DOUBLE_EQ(flash3741_max_erase_timeout, 2.048 * 8);
  sim_flash_cfi(4, 0, 0, 2, 2);  // no typical times: both kept
  flash3741_flash_timeouts_get();
  EXPECT_DOUBLE_EQ(flash3741_max_write_buffer_timeout, 512e-6 * 4);
  EXPECT_DOUBLE_EQ(flash3741_max_erase_timeout, 2.048 * 8);
  for (unsigned d = 0; d < 4; ++d) EXPECT_EQ(sim_flash_device_mode(d), 0u);
}

// A stall right behind a status read that shows a chip busy outlasts the chip's erase and
// the poll's limit: the chip finished meanwhile and counts as ready; still busy after the
// stall, it times out. Both limits 1 ms, the stall 3 ms; the aligned program's buffer poll
// meets a running erase of another block.
TEST_F(Flash3741, StallAfterABusyStatusReadCountsAChipThatFinished) {
  constexpr uint32_t kErasing = kBase + 5 * kBlock, kTarget = kBase + 6 * kBlock + 0x100;
  // Static, like the constants above, so that the lambdas can use it without a capture and still
  // convert to function pointers.
  static const uint16_t src[64] = {0x0BAD, 0xF00D};
  const struct {
    const char* what;
    int (*call)();
    uint64_t busy_ns;  // the chips' erase
    int rc;
  } rows[] = {
      {"erase", [] { return flash3741_clear(kErasing, 2); }, 2000000, 0},
      {"aligned behind an erase",
       [] {
         // This starts the erase without waiting for its end, so the program that follows finds
         // the chips busy.
         flash3741_single_block_clear(kErasing);
         return flash3741_aligned_block_write16(kTarget, src);
       },
       1500000, 0},
      {"erase still running", [] { return flash3741_clear(kErasing, 2); }, 10000000, 10},
      {"aligned behind an erase still running",
       [] {
         flash3741_single_block_clear(kErasing);
         return flash3741_aligned_block_write16(kTarget, src);
       },
       10000000, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sim_flash_reset_knobs();
    std::memset(sim_flash_contents(), 0xFF, FLASH3741_WINDOW);
    // An erase of 2 ms overruns this limit but ends within the 3 ms stall, so it must succeed; one
    // of 10 ms is still running afterwards and must time out.
    flash3741_max_erase_timeout = 0.001;
    sim_flash_timing(r.busy_ns, 20000, 10000);
    sim_flash_stall_after_read(1, 3000000);  // the poll's first status read
    const uint64_t start = sim_tsc_read();
    EXPECT_EQ(r.call(), r.rc);
    // Without this check a stall that did not happen could let the rows pass for another reason.
    EXPECT_GE(sim_tsc_read() - start, sim_tsc_hz() * 3 / 1000) << "the stall came";
    flash3741_reset();
  }
}

TEST_F(Flash3741, TwoSuspendedChipsKeepTheBlockSuspended) {
  const uint32_t b = kBase + 5 * kBlock;
  // One zero byte makes the finished erase visible in the last check of the test.
  sim_flash_contents()[b - kBase] = 0;
  sim_flash_erase_time(0, 50000000u), sim_flash_erase_time(1, 50000000u);  // 50 ms
  sim_flash_erase_time(2, 100000u), sim_flash_erase_time(3, 100000u);      // 0.1 ms
  ASSERT_EQ(flash3741_single_block_clear(b), 0);
  uint32_t state = 1, status;
  // The number of tries is bounded, so an erase that is not reported as running fails the test
  // rather than hanging it.
  for (int i = 0; i < 1000 && state != FLASH3741_ERASE_RUNNING; ++i) flash3741_block_clear_resume_status_read(b, &state);
  // 1 ms lies between the two erase times: chips 2 and 3 have finished, chips 0 and 1 have most of
  // their 50 ms left and are the ones to be suspended.
  sim_clock_advance(sim_tsc_hz() / 1000u);  // chips 2 and 3 are done
  ASSERT_EQ(flash3741_single_block_clear_suspend(b), 0);
  // Chips 2 and 3 have nothing to suspend and do not show the suspended bit, so ANDing the four
  // statuses drops it. The driver's state has to come from the chips individually, as the next
  // read checks.
  flash3741_status_read(b, &status, 0);
  EXPECT_EQ(status & (FLASH3741_ST_READY | FLASH3741_ST_SUSPENDED), FLASH3741_ST_READY)
      << "the AND of the chips looks finished";
  ASSERT_EQ(flash3741_block_clear_resume_status_read(b, &state), 0);
  EXPECT_EQ(state, FLASH3741_ERASE_SUSPENDED);
  ASSERT_EQ(flash3741_single_block_clear_resume(b), 0);
  flash3741_block_clear_resume_status_read(b, &state);
  EXPECT_EQ(state, FLASH3741_ERASE_RUNNING);
  // 100 ms is more than chips 0 and 1 still need after the resume.
  sim_clock_advance(sim_tsc_hz() / 10u);
  flash3741_block_clear_resume_status_read(b, &state);
  EXPECT_EQ(state, FLASH3741_ERASE_DONE);
  flash3741_status_clear(b);
  flash3741_reset();
  EXPECT_EQ(half(b), 0xFFFFu);
}

// Has the right signature and returns 0, so running it by mistake would give 0 instead of the
// refusal 5.
int not_listed(uintptr_t, uintptr_t, uintptr_t) { return 0; }

TEST_F(Flash3741, OnlyTheListedRoutinesRunFromRam) {
  sim_flash_log_clear();
  EXPECT_EQ(flash3741_function_execute_in_ram(not_listed, 0, 0, 0), 5);
  // Wrapping a driver routine does not help: the lambda has an address of its own, which is not on
  // the list.
  EXPECT_EQ(flash3741_function_execute_in_ram(
                [](uintptr_t a, uintptr_t b, uintptr_t c) {
                  return flash3741_status_read((uint32_t)a, (uint32_t*)b, (int)c);
                },
                kBase, 0, 0),
            5);
  EXPECT_EQ(sim_flash_log_count(), 0u);
  EXPECT_EQ(flash3741_function_execute_in_ram(flash3741_ram_write32, kBase + 0x40, 0xCAFEF00Du, 0), 0);
  EXPECT_EQ(half(kBase + 0x40), 0xCAFEu);
  uint32_t status = 0;
  EXPECT_EQ(flash3741_function_execute_in_ram(flash3741_ram_query_block_status_read, kBase,
                                               reinterpret_cast<uintptr_t>(&status), 1),
            0);
  // Erasing 4 bytes from kEnd - 2 passes the end. The range result 2 comes through unchanged and
  // stays distinct from the 5 for an unlisted routine.
  EXPECT_EQ(flash3741_function_execute_in_ram(flash3741_ram_clear, kEnd - 2, 4, 0), 2) << "the routine's own result";
}

}  // namespace
