// The flash index and the recorder search over hand-laid VT3615 flash images, served by the
// recording library: chains, repaired first blocks, rings, counting modes and the guards
// against headers that would index outside the index or walk in circles.
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"
#include "flight_recorder_fixture.hpp"
#include "recording_library.hpp"

using pbah_test::FlashImage;
using pbah_test::Record;
using pbah_test::Variable;
using namespace vtflrec;

namespace {

class FlashIndex : public pbah_test::RecordingBoard {
 protected:
  std::int32_t index(const FlashImage& f, std::uint32_t recorder = 1) {
    serve(f);
    return flash_.GetFlashHandle(f.geometry(recorder), *index_, 0);
  }
  std::vector<std::uint32_t> count(const FlashImage& f, std::uint32_t n, std::uint32_t start, std::int32_t mode,
                                   std::uint32_t& recording, std::int32_t* status = nullptr) {
    std::vector<std::uint32_t> counts(n, 99);
    const std::int32_t s = flash_.GetDataNumberNew(f.geometry(), *index_, n, start, counts.data(), &recording, mode, 0);
    if (status) *status = s;
    else EXPECT_EQ(s, 0);
    return counts;
  }
};

TEST_F(FlashIndex, APlainChainIsIndexedAndCounted) {
  FlashImage f;
  f.head(0);
  f.header(1, kTagAppl, 0, 0, 1);
  f.header(2, kTagPara, 0, 0, 1);
  f.chain(1, {3, 7, 5});
  f.header(9, kTagData, 2, 0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu);  // recorder 3, not yet complete
  f.header(10, kTagNvda, 0, 0, 1);
  f.config(1, f.address(3));
  f.records(3, {{1, 1}, {2, 2}, {3, 1}});
  f.fill(3);
  f.records(7, {{4, 3}, {5, 0xFE}, {6, 1}, {7, 0xFC}});
  ASSERT_EQ(index(f), 0);
  EXPECT_EQ(index_->blocks, 16u);
  EXPECT_EQ(index_->head, f.address(0));
  EXPECT_EQ(index_->data[0], f.address(3));
  EXPECT_EQ(index_->data[2], f.address(9));
  EXPECT_EQ(index_->data[1], vtflash_handle_type::kNone);
  EXPECT_EQ(index_->dataChains, 2u);
  EXPECT_EQ(index_->applChains, 1u);
  EXPECT_EQ(index_->application[0].paraCount, 1u);
  EXPECT_EQ(index_->application[0].para[0], f.address(2));
  EXPECT_EQ(index_->nvda, f.address(10));
  EXPECT_EQ(index_->erased, 16u - 8u);
  EXPECT_EQ(index_->header[9][9], kStateValid) << "not yet complete is taken as complete";
  EXPECT_EQ(calls(14), 1);
  expectUnlocked();

  std::uint32_t recording = 0;
  EXPECT_EQ(count(f, 3, f.address(3), kCountAll, recording), (std::vector<std::uint32_t>{3, 1, 1}));
  EXPECT_EQ(recording, 1u);
  expectUnlocked();
}

TEST_F(FlashIndex, AnErasedFirstBlockNamedByTheConfigurationIsRebuilt) {
  FlashImage f;
  f.head(0);
  f.header(6, kTagData, 0, 1, 2);  // the second block of recorder 1's chain
  f.config(1, f.address(4));
  ASSERT_EQ(index(f), 0);
  EXPECT_EQ(index_->data[0], f.address(4));
  const auto& h = index_->header[4];
  EXPECT_EQ(h[0], kTagData);
  EXPECT_EQ(h[1], 0u);
  EXPECT_EQ(h[3], 0u);
  EXPECT_EQ(h[4], 2u) << "chain length taken from the other block";
  EXPECT_EQ(h[6], f.address(6));
  EXPECT_EQ(h[9], kStateErasing);
  EXPECT_EQ(index_->erased, 16u - 3u);
}

TEST_F(FlashIndex, AnErasedBlockInsideAChainGetsItsPredecessorsHeader) {
  FlashImage f;
  f.head(0);
  f.chain(1, {2, 3, 4});
  f.header(3, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
  f.config(1, f.address(2));
  ASSERT_EQ(index(f), 0);
  const auto& h = index_->header[3];
  EXPECT_EQ(h[0], kTagData);
  EXPECT_EQ(h[3], 1u);
  EXPECT_EQ(h[5], f.address(2));
  EXPECT_EQ(h[6], f.address(4)) << "linked to the block of the next position";
}

TEST_F(FlashIndex, ARingStartsAtTheOldestBlockAndWrapsToTheFirst) {
  FlashImage f;
  f.head(0);
  f.chain(1, {1, 2, 3});
  f.config(1, f.address(1), 1);
  f.records(1, {{10, 1}, {11, 1}});  // newest, after the wrap
  f.records(3, {{12, 1}, {13, 2}});  // oldest; block 2 was recycled ahead
  f.fill(3);
  ASSERT_EQ(index(f), 0);
  std::uint32_t start = f.address(1);
  ASSERT_EQ(flash_.DataStartSearchNew(f.geometry(), *index_, &start, 0), 0);
  EXPECT_EQ(start, f.address(3));
  std::uint32_t recording = 0;
  EXPECT_EQ(count(f, 2, start, kCountAll, recording), (std::vector<std::uint32_t>{3, 1}));
  expectUnlocked();
}

TEST_F(FlashIndex, CountingModesOverThreeRecordings) {
  FlashImage f;
  f.head(0);
  f.chain(1, {1, 2});
  f.config(1, f.address(1));
  std::uint32_t u = f.records(1, {{0, 0xFB}, {1, 1}, {2, 1}, {3, 2}});
  u = f.records(1, {{0, 0xFB}, {1, 2}}, u);
  f.fill(1);
  f.records(2, {{0, 0xFB}, {1, 1}, {1, 1}, {1, 1}, {1, 2}});
  ASSERT_EQ(index(f), 0);
  struct Row {
    std::int32_t mode;
    std::uint32_t recordingIn, recordingOut;
    std::vector<std::uint32_t> counts;
  };
  const Row rows[] = {
      {kCountAll, 7, 1, {5, 3}},
      {kCountFirst, 7, 3, {2, 1}},
      {kCountAfterSkip, 1, 1, {0, 1}},
      {kCountAfterSkip, 2, 2, {3, 1}},
  };
  for (const Row& r : rows) {
    std::uint32_t recording = r.recordingIn;
    EXPECT_EQ(count(f, 2, f.address(1), r.mode, recording), r.counts) << "mode " << r.mode << " in " << r.recordingIn;
    EXPECT_EQ(recording, r.recordingOut) << "mode " << r.mode;
  }
  expectUnlocked();
}

TEST_F(FlashIndex, TheVariableTableInBothByteOrders) {
  for (bool bigEndian : {true, false}) {
    FlashImage f;
    f.head(0);
    f.config(1, f.address(1));
    f.table(1, {{1, 1, "speed"}, {11, 2, "count"}, {5, 3, "offset"}}, bigEndian);
    serve(f);
    std::vector<vtflrec_init_table> table(kTableEntries);
    std::uint32_t n = 0;
    ASSERT_EQ(flash_.GetInitTableNew(table.data(), f.tableAddress(1), &n, bigEndian ? 1 : 0, 0), 0);
    ASSERT_EQ(n, 3u) << bigEndian;
    EXPECT_EQ(table[1].type(), 11);
    EXPECT_EQ(table[1].number(), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(table[2].bytes + 6), "offset");

    std::vector<Variable> full;
    for (std::uint32_t i = 0; i < kTableEntries; ++i)
      full.push_back({1, static_cast<std::uint8_t>(i % 250 + 1), "v" + std::to_string(i)});
    f.table(1, full, bigEndian, false);
    serve(f);
    ASSERT_EQ(flash_.GetInitTableNew(table.data(), f.tableAddress(1), &n, bigEndian ? 1 : 0, 0), 0);
    EXPECT_EQ(n, kTableEntries) << "a full table has no end entry";
    EXPECT_STREQ(reinterpret_cast<const char*>(table[250].bytes + 6), "v250");
  }
  expectUnlocked();
}

TEST_F(FlashIndex, GeometriesThatOverrunTheIndexReadNothing) {
  FlashImage f;
  VTFlRecFlashType tooMany = f.geometry();
  tooMany.size = 600 * tooMany.blockSize;
  VTFlRecFlashType noBlock = f.geometry();
  noBlock.blockSize = 0;
  for (const VTFlRecFlashType& g : {tooMany, noBlock}) {
    serve(f);
    EXPECT_EQ(flash_.GetFlashHandle(g, *index_, 0), kNotSupported);
  }
  EXPECT_EQ(calls(44), 0);
  EXPECT_EQ(calls(4), 0);
}

TEST_F(FlashIndex, HeaderNumbersOutsideTheIndexAreLeftOut) {
  FlashImage f;
  f.header(1, kTagData, 5, 0, 1);
  f.header(2, kTagData, 0xFFFFFFF0u, 0, 1);
  f.header(3, kTagAppl, 4, 0, 1);
  for (std::uint32_t b = 4; b < 10; ++b) f.header(b, kTagPara, 1, 0, 1);  // five PARA chains for one slot
  ASSERT_EQ(index(f), 0);
  EXPECT_EQ(index_->dataChains, 0u);
  EXPECT_EQ(index_->applChains, 0u);
  EXPECT_EQ(index_->application[1].paraCount, 4u);
  EXPECT_EQ(index_->head, vtflash_handle_type::kNone);
}

TEST_F(FlashIndex, ACyclicChainEndsWithAnError) {
  FlashImage f;
  f.head(0);
  f.chain(1, {1, 2, 3});
  f.word(f.address(3) + 24) = f.address(1);  // the last block points back at the first
  f.word(f.address(3) + 16) = 9;             // and no block claims to be the last
  f.config(1, f.address(1));
  EXPECT_EQ(index(f), kNoData);
  expectUnlocked();
  // A chain length that runs past the index is refused by the walkers too.
  f.word(f.address(3) + 24) = 0xFFFFFFFFu;
  f.word(f.address(1) + 16) = 600;
  ASSERT_EQ(index(f), 0);
  std::uint32_t recording = 0;
  std::int32_t status = 0;
  count(f, 1, f.address(1), kCountAll, recording, &status);
  EXPECT_EQ(status, kNoData);
  expectUnlocked();
}

TEST_F(FlashIndex, LibraryFailuresComeBackPlusTenThousandUnlocked) {
  FlashImage f;
  f.head(0);
  f.chain(1, {1});
  f.config(1, f.address(1));
  for (std::int32_t nth : {1, 5, 17}) {
    SetUp();
    fail(44, nth, 4001);
    EXPECT_EQ(index(f), 14001) << nth;
    expectUnlocked();
  }
  SetUp();
  fail(14, 1, 4003);
  EXPECT_EQ(index(f), 14003);
  expectUnlocked();
  SetUp();
  fail(4, 1, 4009);
  EXPECT_EQ(index(f), 14009);
  EXPECT_EQ(calls(5), 0);
}

}  // namespace

namespace {

// The VT3741's older layout: one area of 0x40000-byte blocks from 0x02200000, 264-byte
// entries read swapped, a ring's start by the blocks' first units, counts that wrap.
class OlderLayout : public pbah_test::RecordingBoard {
 protected:
  static constexpr std::uint32_t kArea = 0x02200000u, kBlock = 0x40000u;
  std::uint32_t& at(std::uint32_t address) { return area_.at((address - kArea) / 4); }
  void serveArea() {
    lib().hook<PbahRecBytes>("PbahRecSetBytes")(kArea, area_.data(), static_cast<std::uint32_t>(area_.size()), kBlock);
  }
  void entry(std::uint32_t address, std::uint8_t type, std::uint8_t number, const char* name) {
    std::uint8_t b[264];
    std::memset(b, 0, sizeof b);
    b[4] = type, b[5] = number;
    std::memcpy(b + 6, name, std::strlen(name));
    if (type == 0xFF) std::memset(b, 0xFF, sizeof b);
    for (std::uint32_t w = 0; w < 66; ++w)
      at(address + 4 * w) = std::uint32_t{b[4 * w]} << 24 | std::uint32_t{b[4 * w + 1]} << 16 |
                            std::uint32_t{b[4 * w + 2]} << 8 | b[4 * w + 3];
  }
  // A 128-byte unit of records of the kinds, the rest of kind 0.
  void unit(std::uint32_t address, const std::vector<std::uint32_t>& kinds) {
    for (std::uint32_t r = 0; r < 16; ++r) {
      at(address + 8 * r) = r;
      at(address + 8 * r + 4) = r < kinds.size() ? kinds[r] << 24 : 0;
    }
  }
  std::vector<std::uint32_t> area_ = std::vector<std::uint32_t>(0x00D80000u / 4, kEnd);
};

TEST_F(OlderLayout, TableRingStartAndWrappedCounts) {
  entry(kArea + 0x100, 1, 1, "alpha");
  entry(kArea + 0x100 + 264, 11, 2, "beta");
  entry(kArea + 0x100 + 528, 0xFF, 0xFF, "");
  unit(kOldAreaEnd - kBlock, {1});         // the last block has data
  unit(kArea + 3 * kBlock, {1, 2});        // blocks 1 and 2 empty, data again from block 3
  unit(kOldAreaEnd - 128, {1, 1});         // the area's last unit
  unit(kArea + 0x10000, {2, 2, 2});        // and on at the wrap base
  serveArea();

  std::vector<vtflrec_init_table_old> table(kTableEntries);
  std::uint32_t n = 0;
  ASSERT_EQ(flash_.GetInitTable(table.data(), kArea + 0x100, &n, 0), 0);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(table[1].bytes[4], 11);
  EXPECT_EQ(table[1].bytes[5], 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(table[0].bytes + 6), "alpha");

  struct Row {
    std::uint32_t address, position, address2, position2;
  };
  const Row rows[] = {
      {kArea + kBlock, 100, kArea + 3 * kBlock, 100 + kBlock},  // moved over the empty blocks
      {kOldAreaEnd - kBlock, 7, kOldAreaEnd - kBlock, 7},       // no empty block before data: unchanged
  };
  for (const Row& r : rows) {
    std::uint32_t address = r.address, position = r.position;
    ASSERT_EQ(flash_.DataStartSearch(&address, &position, 0), 0);
    EXPECT_EQ(address, r.address2) << std::hex << r.address;
    EXPECT_EQ(position, r.position2) << std::hex << r.address;
  }

  std::vector<std::uint32_t> counts(2, 99);
  ASSERT_EQ(flash_.GetDataNumber(2, kArea + 0x10000, kOldAreaEnd - 128, kOldAreaEnd + 0x200, counts.data(), 0), 0);
  EXPECT_EQ(counts, (std::vector<std::uint32_t>{2, 3})) << "up to the erased unit behind the wrap";
  EXPECT_EQ(flash_.GetDataNumber(2, kArea, kArea, kArea + 0x02000000u, counts.data(), 0), kNoData);
  fail(44, calls(44) + 1, 4001);
  EXPECT_EQ(flash_.GetInitTable(table.data(), kArea + 0x100, &n, 0), 14001);
  expectUnlocked();
}

}  // namespace
