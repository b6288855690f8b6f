// The recorder's storage engine on the flash model: the unit pool running out and
// recovering, a failed program reported once, the overwrite's bound, a ring that recycles
// ahead of the writer without programming a unit twice, and the write position found
// after a restart.
#include "flrec_fixture.hpp"

namespace {

using namespace flrectest;

TEST_F(Recorder, ThreeUnitsFilledThenNotStoredUntilOneIsConfirmed) {
  chain(VTFLREC_LINEAR, 4);
  open(0);
  ASSERT_EQ(s.unit_count, 3);
  const uint32_t w[2] = {1, 0x01000000u};
  for (int r = 0; r < 24; ++r) ASSERT_EQ(vtflash_flight_rec_write32(&s, 2, w), 0) << r;
  EXPECT_EQ(s.stop, VTFLREC_ALL_PENDING);
  EXPECT_EQ(vtflash_flight_rec_write32(&s, 2, w), VTFLREC_NOT_STORED);
  EXPECT_EQ(vtflash_flight_rec_write32(&s, 2, w), VTFLREC_NOT_STORED);
  EXPECT_EQ(s.lost_words, 4u);
  // One program confirmed: recording goes on in a fresh unit.
  for (int i = 0; i < 200000 && s.pending == 3; ++i) serve();
  EXPECT_LT(s.pending, 3);
  EXPECT_EQ(s.stop, VTFLREC_RUNNING);
  EXPECT_EQ(s.word_position, 0);
  EXPECT_EQ(vtflash_flight_rec_write32(&s, 2, w), 0);
  drain();
  const uint32_t first = block(0);
  for (uint32_t u = 0; u < 3; ++u) EXPECT_FALSE(unitEmpty(first + 128 + 64 * u)) << u;
  EXPECT_TRUE(unitEmpty(first + 128 + 64 * 3)) << "the fourth unit is still being filled";
}

// A unit whose program fails is reported once (10) and given up, so that the pool does
// not keep it pending for ever: the units after it are programmed.
TEST_F(Recorder, AFailedProgramIsReportedOnceAndRecordingGoesOn) {
  chain(VTFLREC_LINEAR, 4);
  open(0);
  ASSERT_EQ(s.unit_count, 3);
  const uint32_t w[2] = {1, 0x01000000u};
  for (int r = 0; r < 8; ++r) ASSERT_EQ(vtflash_flight_rec_write32(&s, 2, w), 0) << r;
  ASSERT_EQ(s.pending, 1);
  sim_flash_error_bits(0, SIM_FLASH_SR_DEVICE_ERROR);
  int rc = 0;
  for (int i = 0; i < 200000 && !rc && s.pending; ++i) {
    vtflash_background_service();
    rc = vtflash_flight_rec_exec_check(&s);
  }
  EXPECT_EQ(rc, VTFLREC_FLASH_FAILED);
  sim_flash_error_bits(0, 0);
  EXPECT_EQ(s.pending, 0) << "the failed unit is no longer waited for";
  uint32_t counter = 100;
  units(4, counter);
  drain();
  const uint32_t first = block(0);
  for (uint32_t u = 1; u < 5; ++u) EXPECT_FALSE(unitEmpty(first + 128 + 64 * u)) << u;
}

// The overwrite replaces the last words of a unit that stopped recording.
TEST_F(Recorder, OverwriteIsBoundByTheUnitAndThePosition) {
  chain(VTFLREC_LINEAR, 4);
  open(0);
  const uint32_t w[17] = {};
  EXPECT_EQ(vtflash_flight_rec_overwrite32(&s, 17, w), VTFLREC_BAD_OVERWRITE);
  EXPECT_EQ(vtflash_flight_rec_overwrite32(&s, 1, w), VTFLREC_BAD_OVERWRITE) << "nothing written yet";
  for (uint32_t r = 0; r < 24; ++r) {
    const uint32_t rec[2] = {r, 0x01000000u};
    ASSERT_EQ(vtflash_flight_rec_write32(&s, 2, rec), 0);
  }
  ASSERT_EQ(s.word_position, 15);
  const uint32_t x[2] = {0xAA, 0xFC000000u};
  EXPECT_EQ(vtflash_flight_rec_overwrite32(&s, 17, w), VTFLREC_BAD_OVERWRITE);
  EXPECT_EQ(vtflash_flight_rec_overwrite32(&s, 16, w), VTFLREC_BAD_OVERWRITE) << "above the position";
  EXPECT_EQ(vtflash_flight_rec_overwrite32(&s, 2, x), 0);
  const uint32_t* unit = s.units + 16u * s.fill_unit;
  EXPECT_EQ(unit[13], 0x01000000u);
  EXPECT_EQ(unit[14], 0xAAu);
  EXPECT_EQ(unit[15], 0xFC000000u);
}

// A ring of 6 blocks written round twice: every unit programmed once, blocks recycled two
// ahead of the writer, and the chain's order and headers kept.
TEST_F(Recorder, RingRecyclesAheadAndProgramsNoUnitTwice) {
  chain(VTFLREC_RING, 6);
  open(30);
  // The priority-3 index counter wraps inside the first recycle's three commands.
  VTFlashCmdIndexCntr[2] = VTFlashCmdResultMax - 1;
  uint32_t counter = 0, recycles = 0;
  const uint32_t total = kUnitsPerBlock * 6 * 2 + kUnitsPerBlock / 2;
  for (uint32_t u = 0; u < total; u += 64) {
    const uint16_t before = s.recycle_position;
    units(64, counter);
    if (s.recycle_position != before) {
      ++recycles;
      int distance = int(s.recycle_position) - int(s.current_sequence);
      if (distance < 0) distance += 6;
      EXPECT_LE(distance, 3) << "recycled ahead of the writer";
      EXPECT_GE(distance, 1);
    }
  }
  drain();
  EXPECT_GE(recycles, 8u);
  for (uint32_t i = 0; i < VTFlashCmdResultMax; ++i)
    EXPECT_EQ(ResultQueue[2][i], 0) << "result " << i << " of a recycle command left uncollected";
  EXPECT_EQ(sim_flash_set_attempts(), 0u) << "a unit was programmed over data";
  // The chain in order, each block whole again.
  uint32_t at = s.first_block;
  for (uint32_t seq = 0; seq < 6; ++seq) {
    ASSERT_EQ(at, block(seq));
    EXPECT_EQ(word(at), VTFLASH_TAG_DATA);
    EXPECT_EQ(word(at + 4 * VTFLASH_W_SEQUENCE), seq);
    EXPECT_EQ(word(at + 4 * VTFLASH_W_COUNT), 6u);
    EXPECT_EQ(word(at + 4 * VTFLASH_W_VALIDITY), VTFLASH_VALID);
    at = word(at + 4 * VTFLASH_W_NEXT);
  }
  EXPECT_EQ(at, VTFLASH_NONE);
  // The newest data: the counter goes up by one record after another up to the writer.
  const uint32_t last = s.current_block + s.offset - 64;
  EXPECT_EQ(word(last + 56), counter - 1);
}

TEST_F(Recorder, RestartContinuesAtTheFirstEmptyUnit) {
  const struct Row {
    const char* what;
    uint16_t mode;
    uint32_t blocks, units;
    int32_t position;  // chain position of the next unit, -1: full
    uint32_t offset;
  } rows[] = {
      {"linear, mid-block", VTFLREC_LINEAR, 4, kUnitsPerBlock + 10, 1, 128 + 640},
      {"linear, a few units", VTFLREC_LINEAR, 4, 3, 0, 128 + 192},
      {"linear, at a block end", VTFLREC_LINEAR, 4, kUnitsPerBlock * 2, 2, 128},
      {"linear, full", VTFLREC_LINEAR, 4, kUnitsPerBlock * 4, -1, 0},
      {"ring, a few units in its first block", VTFLREC_RING, 6, 3, 0, 128 + 192},
      {"ring, into its second block", VTFLREC_RING, 6, kUnitsPerBlock + 3, 1, 128 + 192},
      {"ring wrapped, its end at position 0", VTFLREC_RING, 6, kUnitsPerBlock * 6, 0, 128},
      {"ring wrapped, mid-block", VTFLREC_RING, 6, kUnitsPerBlock * 7 + 100, 1, 128 + 6400},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    chain(r.mode, r.blocks);
    open(30);
    uint32_t counter = 0;
    units(r.units, counter);
    drain();
    open(30);
    if (r.position < 0) {
      EXPECT_EQ(s.full, 1);
      EXPECT_EQ(s.current_block, VTFLASH_NONE);
      continue;
    }
    EXPECT_EQ(s.full, 0);
    EXPECT_EQ(s.current_sequence, r.position);
    EXPECT_EQ(s.current_block, block(static_cast<uint32_t>(r.position)));
    EXPECT_EQ(s.offset, r.offset);
    EXPECT_TRUE(unitEmpty(s.current_block + s.offset));
    // And it goes on from there without programming over data.
    const uint32_t resumed = s.current_block + s.offset;
    units(16, counter);
    drain();
    EXPECT_EQ(sim_flash_set_attempts(), 0u);
    if (r.offset > 128) {
      EXPECT_FALSE(unitEmpty(resumed - 64)) << "the data before the restart are kept";
    }
  }
}

}  // namespace
