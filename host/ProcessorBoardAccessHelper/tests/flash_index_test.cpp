// The flash index and the recorder search over hand-laid VT3615 flash images, served by the
// recording library to the access object: chains, repaired first blocks, rings, counting
// modes and the guards against headers that would index outside the index or walk in
// circles; each on a board whose memory the library reports in this host's byte order and
// in the other one.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"
#include "ProcessorBoardAccessHelper/VTFlightRecorderFlash.hpp"
#include "flight_recorder_fixture.hpp"
#include "recording_library.hpp"

using pbah_test::FlashImage;
using pbah_test::Record;
using pbah_test::Variable;
using namespace vtflrec;

namespace {

// Reaches the access object's flash operations, geometry and swap flag.
class IndexProbe : public VTCFlightRecorderAccess {
 public:
  using VTCFlightRecorderAccess::DataStartSearchNew;
  using VTCFlightRecorderAccess::Geometry;
  using VTCFlightRecorderAccess::GetBoardInfo;
  using VTCFlightRecorderAccess::GetDataNumberNew;
  using VTCFlightRecorderAccess::GetFlashHandle;
  using VTCFlightRecorderAccess::GetInitTableNew;
  using VTCFlightRecorderAccess::SwapFlag;
};

// The parameter: the board's memory is in the other byte order than this host's (200). The
// configuration section is written as that memory holds it; the flash as the flash holds it,
// its 16-bit fields most significant byte first, so every row must come out the same.
class FlashIndex : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr std::uint32_t kSection = 0x07FF0000u;

  void SetUp() override {
    bus_.hook<PbahRecReset>("PbahRecResetAll")();
    bus_.hook<PbahRecBoardType>("PbahRecSetBoardType")(10);
    bus_.hook<PbahRecByteOrder>("PbahRecSetByteOrder")(GetParam() ? 1 : 0);
    ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frindex", L""), 0);
    access_ = &static_cast<IndexProbe&>(VTCFlightRecorderAccess::Instance());
    std::uint32_t number = 0;
    ASSERT_EQ(access_->GetBoardInfo(L"board1", &board_, &number), 0);
    ASSERT_EQ(number, 3615u);
  }
  void TearDown() override { VTCFlightRecorderAccess::Terminate(); }

  // The flash, and the idle board's configuration section naming its size and block size.
  void serve(const FlashImage& f, std::uint32_t size = 16 * FlashImage::kBlock,
             std::uint32_t block = FlashImage::kBlock) const {
    bus_.hook<PbahRecBytes>("PbahRecSetBytes")(FlashImage::kBase, f.words().data(),
                                               static_cast<std::uint32_t>(f.words().size()), FlashImage::kBlock);
    std::vector<std::uint32_t> section(0x100 / 4, 0);
    section[0] = 10;
    section[0xAC / 4] = size;
    section[0xB0 / 4] = block;
    section = pbah_test::asBoardHolds(section, GetParam());
    bus_.hook<PbahRecBytes>("PbahRecSetBytes")(kSection, section.data(), static_cast<std::uint32_t>(section.size()), 0);
  }
  // The geometry as the access object reads it from the board.
  VTFlRecFlashType geometry(std::uint32_t recorder = 1) const {
    VTFlRecFlashType g;
    bool older = true;
    EXPECT_EQ(access_->Geometry(board_, 3615, recorder, g, &older), 0);
    EXPECT_FALSE(older);
    return g;
  }
  std::int32_t index(const FlashImage& f, std::uint32_t recorder = 1) {
    serve(f);
    g_ = geometry(recorder);
    EXPECT_EQ(g_.size, f.geometry().size);
    EXPECT_EQ(g_.blockSize, f.geometry().blockSize);
    return access_->GetFlashHandle(g_, *index_, board_);
  }
  std::vector<std::uint32_t> count(std::uint32_t n, std::uint32_t start, std::int32_t mode, std::uint32_t& recording,
                                   std::int32_t* status = nullptr) {
    std::vector<std::uint32_t> counts(n, 99);
    const std::int32_t s = access_->GetDataNumberNew(g_, *index_, n, start, counts.data(), &recording, mode, board_);
    if (status) *status = s;
    else EXPECT_EQ(s, 0);
    return counts;
  }
  std::int32_t calls(std::int32_t ordinal) const { return bus_.calls(ordinal); }
  void fail(std::int32_t ordinal, std::int32_t nth, std::int32_t status) const {
    bus_.hook<PbahRecFail>("PbahRecFailCall")(ordinal, nth, status);
  }
  void expectUnlocked() const { EXPECT_EQ(calls(4), calls(5)); }

  pbah_test::Copy bus_{VTP32_LIBRARY_BUS};
  IndexProbe* access_ = nullptr;
  std::uint32_t board_ = 0;
  VTFlRecFlashType g_;
  std::unique_ptr<vtflash_handle_type> index_ = std::make_unique<vtflash_handle_type>();
};

INSTANTIATE_TEST_SUITE_P(BoardMemoryOrder, FlashIndex, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Other" : "Host"; });

TEST_P(FlashIndex, APlainChainIsIndexedAndCounted) {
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
  const std::int32_t resets = calls(14);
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
  EXPECT_EQ(calls(14) - resets, 1);
  expectUnlocked();

  std::uint32_t recording = 0;
  EXPECT_EQ(count(3, f.address(3), kCountAll, recording), (std::vector<std::uint32_t>{3, 1, 1}));
  EXPECT_EQ(recording, 1u);
  expectUnlocked();
}

TEST_P(FlashIndex, AnErasedFirstBlockNamedByTheConfigurationIsRebuilt) {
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

TEST_P(FlashIndex, AConfigurationNamingABlockOfOthersGivesNoChain) {
  FlashImage f;
  f.head(0);
  f.header(1, kTagAppl, 0, 0, 1);
  f.chain(2, {5, 6});
  for (const std::uint32_t named : {0u, 1u, 5u}) {
    SCOPED_TRACE(named);
    f.config(1, f.address(named));
    ASSERT_EQ(index(f), 0);
    EXPECT_EQ(index_->data[0], vtflash_handle_type::kNone);
    EXPECT_EQ(index_->dataChains, 1u);
    EXPECT_EQ(index_->header[0][0], kTagHead);
    EXPECT_EQ(index_->header[1][0], kTagAppl);
    EXPECT_EQ(index_->header[5][1], 1u) << "recorder 2's block stays its own";
  }
}

TEST_P(FlashIndex, AnErasedBlockInsideAChainGetsItsPredecessorsHeader) {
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

TEST_P(FlashIndex, ARingStartsAtTheOldestBlockAndWrapsToTheFirst) {
  FlashImage f;
  f.head(0);
  f.chain(1, {1, 2, 3});
  f.config(1, f.address(1), 1);
  f.records(1, {{10, 1}, {11, 1}});  // newest, after the wrap
  f.records(3, {{12, 1}, {13, 2}});  // oldest; block 2 was recycled ahead
  f.fill(3);
  ASSERT_EQ(index(f), 0);
  std::uint32_t start = f.address(1);
  ASSERT_EQ(access_->DataStartSearchNew(g_, *index_, &start, board_), 0);
  EXPECT_EQ(start, f.address(3));
  std::uint32_t recording = 0;
  EXPECT_EQ(count(2, start, kCountAll, recording), (std::vector<std::uint32_t>{3, 1}));
  expectUnlocked();
}

TEST_P(FlashIndex, CountingModesOverThreeRecordings) {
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
    EXPECT_EQ(count(2, f.address(1), r.mode, recording), r.counts) << "mode " << r.mode << " in " << r.recordingIn;
    EXPECT_EQ(recording, r.recordingOut) << "mode " << r.mode;
  }
  expectUnlocked();
}

// The table with the swap flag the access object takes for the board; one packed least
// significant byte first reads with no swap.
TEST_P(FlashIndex, TheVariableTableAndAFullTableOf251) {
  for (bool msbFirst : {true, false}) {
    FlashImage f;
    f.head(0);
    f.config(1, f.address(1));
    f.table(1, {{1, 1, "speed"}, {11, 2, "count"}, {5, 3, "offset"}}, msbFirst);
    serve(f);
    const std::int32_t swap = msbFirst ? access_->SwapFlag(board_) : 0;
    std::vector<vtflrec_init_table> table(kTableEntries);
    std::uint32_t n = 0;
    ASSERT_EQ(access_->GetInitTableNew(table.data(), f.tableAddress(1), &n, swap, board_), 0);
    ASSERT_EQ(n, 3u) << msbFirst;
    EXPECT_EQ(table[1].type(), 11);
    EXPECT_EQ(table[1].number(), 2);
    EXPECT_STREQ(reinterpret_cast<const char*>(table[2].bytes + 6), "offset");

    std::vector<Variable> full;
    for (std::uint32_t i = 0; i < kTableEntries; ++i)
      full.push_back({1, static_cast<std::uint8_t>(i % 250 + 1), "v" + std::to_string(i)});
    f.table(1, full, msbFirst, false);
    serve(f);
    ASSERT_EQ(access_->GetInitTableNew(table.data(), f.tableAddress(1), &n, swap, board_), 0);
    EXPECT_EQ(n, kTableEntries) << "a full table has no end entry";
    EXPECT_STREQ(reinterpret_cast<const char*>(table[250].bytes + 6), "v250");
  }
  expectUnlocked();
}

// The sizes come from the board's memory: read in the wrong order, 600 blocks would look
// like 24 and be indexed.
TEST_P(FlashIndex, GeometriesThatOverrunTheIndexReadNothing) {
  FlashImage f;
  for (auto [size, block] : {std::pair{600 * FlashImage::kBlock, FlashImage::kBlock}, std::pair{16u * 0x1000u, 0u}}) {
    serve(f, size, block);
    const VTFlRecFlashType g = geometry();
    EXPECT_EQ(g.size, size);
    EXPECT_EQ(g.blockSize, block);
    const std::int32_t reads = calls(44), locks = calls(4);
    EXPECT_EQ(access_->GetFlashHandle(g, *index_, board_), kNotSupported) << size << " " << block;
    EXPECT_EQ(calls(44), reads);
    EXPECT_EQ(calls(4), locks);
  }
}

TEST_P(FlashIndex, HeaderNumbersOutsideTheIndexAreLeftOut) {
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

TEST_P(FlashIndex, ACyclicChainEndsWithAnError) {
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
  count(1, f.address(1), kCountAll, recording, &status);
  EXPECT_EQ(status, kNoData);
  expectUnlocked();
}

TEST_P(FlashIndex, LibraryFailuresComeBackPlusTenThousandUnlocked) {
  FlashImage f;
  f.head(0);
  f.chain(1, {1});
  f.config(1, f.address(1));
  serve(f);
  g_ = geometry();
  for (std::int32_t nth : {1, 5, 17}) {
    fail(44, calls(44) + nth, 4001);
    EXPECT_EQ(access_->GetFlashHandle(g_, *index_, board_), 14001) << nth;
    expectUnlocked();
  }
  fail(14, calls(14) + 1, 4003);
  EXPECT_EQ(access_->GetFlashHandle(g_, *index_, board_), 14003);
  expectUnlocked();
  const std::int32_t unlocks = calls(5);
  fail(4, calls(4) + 1, 4009);
  EXPECT_EQ(access_->GetFlashHandle(g_, *index_, board_), 14009);
  EXPECT_EQ(calls(5), unlocks);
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
  unit(kOldAreaEnd - kBlock, {1});   // the last block has data
  unit(kArea + 3 * kBlock, {1, 2});  // blocks 1 and 2 empty, data again from block 3
  unit(kOldAreaEnd - 128, {1, 1});   // the area's last unit
  unit(kArea + 0x10000, {2, 2, 2});  // and on at the wrap base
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
