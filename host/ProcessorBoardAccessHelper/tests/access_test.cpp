// The flight-recorder access object over copies of the recording library installed as the
// bus and network libraries: loading and connecting, board types, uploads, and erasing a
// recorder or the non-volatile data in a hand-laid VT3615 flash.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"
#include "failing_new.hpp"
#include "flight_recorder_fixture.hpp"
#include "vtp32/vtp32.h"

namespace fs = std::filesystem;
using pbah_test::Copy;
using pbah_test::FlashImage;
using pbah_test::libraryDir;
using pbah_test::Record;
using namespace vtflrec;

namespace {

// Runs once, after the last test. The access object is terminated before the directory holding the
// library copies is removed, so no instance is left that still needs them.
class Cleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    VTCFlightRecorderAccess::Terminate();
    fs::remove_all(libraryDir());
  }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. Initialising this
// constant at namespace scope registers it before the tests run.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new Cleanup);

// Reaches the protected members.
class Probe : public VTCFlightRecorderAccess {
 public:
  using VTCFlightRecorderAccess::ClearFlightRecorder;
  using VTCFlightRecorderAccess::ClearNVData;
  using VTCFlightRecorderAccess::GetBoardInfo;
  using VTCFlightRecorderAccess::InitHLIB;
};

// The tests set the library's answers through hooks, run an operation, then check call counts by
// ordinal and the flash contents. An empty target name selects the bus_ copy, a named target the
// net_ copy.
class Access : public ::testing::Test {
 protected:
  // The reset comes first so that call counts start at zero and tests can compare them with exact
  // numbers. Board type 10, which GetBoardInfo reports as 3615, is the default; a test for another
  // board changes it afterwards.
  void SetUp() override {
    for (const Copy* c : {&bus_, &net_}) c->hook<PbahRecReset>("PbahRecResetAll")();
    bus_.hook<PbahRecBoardType>("PbahRecSetBoardType")(10);
    bus_.hook<PbahRecByteOrder>("PbahRecSetByteOrder")(0);  // the flash is big-endian all the same
    idle(kIdle);
    dir_ = libraryDir() / "files";
    fs::create_directories(dir_);
  }
  // The instance is static and outlives a test unless terminated. Left alive, it would be replaced
  // by the next Initialize, whose unregister call would then show up in that test's counts.
  void TearDown() override {
    VTCFlightRecorderAccess::Terminate();
    fs::remove_all(dir_);
  }
  static constexpr std::uint32_t kIdle = 10;
  // Fills the 64-word section at 0x07FF0000 that operations read before the flash: the boot state
  // in word 0, the flash size of 16 blocks in word 43 (0xAC / 4) and the block size in word 44. A
  // state other than kIdle makes an upload give up with kNotReady.
  void idle(std::uint32_t state) const {
    std::vector<std::uint32_t> section(0x100 / 4, 0);
    section[0] = state;
    section[0xAC / 4] = 16 * FlashImage::kBlock;
    section[0xB0 / 4] = FlashImage::kBlock;
    bus_.hook<PbahRecBytes>("PbahRecSetBytes")(0x07FF0000u, section.data(), 0x100 / 4, 0);
  }
  void serve(const FlashImage& f) const {
    bus_.hook<PbahRecBytes>("PbahRecSetBytes")(FlashImage::kBase, f.words().data(),
                                               static_cast<std::uint32_t>(f.words().size()), FlashImage::kBlock);
  }
  // Returns all 16 blocks as one array of words. Word w of block b is at b * kBlock / 4 + w, so
  // the state word of block 3 is at 3 * kBlock / 4 + 9.
  std::vector<std::uint32_t> flash() const {
    std::vector<std::uint32_t> words(16 * FlashImage::kBlock / 4);
    bus_.hook<PbahRecReadBytes>("PbahRecGetBytes")(FlashImage::kBase, words.data(),
                                                   static_cast<std::uint32_t>(words.size()));
    return words;
  }
  // `nth` counts from the reset in SetUp, not from this call, so a test adds the calls already
  // made: bus_.calls(108) + 2 fails the second erase from now.
  void fail(std::int32_t ordinal, std::int32_t nth, std::int32_t status) const {
    bus_.hook<PbahRecFail>("PbahRecFailCall")(ordinal, nth, status);
  }
  // Ordinal 4 locks the board and 5 unlocks it. Equal counts mean that each lock taken since SetUp
  // was given back, on the failure paths too.
  void expectUnlocked() const { EXPECT_EQ(bus_.calls(4), bus_.calls(5)); }
  // If Initialize fails, the expectation is recorded and Instance then throws, so a test does not
  // go on with an unusable object.
  VTCFlightRecorderAccess& access() {
    EXPECT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L""), 0);
    return VTCFlightRecorderAccess::Instance();
  }
  // Recorders present, each a one-block chain with two variables and a few records.
  static FlashImage recorders(const std::vector<std::uint32_t>& present) {
    // Block 0 is the HEAD block and recorder r has its data in block r + 1, so recorder 2 is in
    // block 3. Blocks 12 and 13 form the two-block chain of non-volatile data. Tests that index
    // the flash directly depend on this layout.
    FlashImage f;
    f.head(0);
    for (std::uint32_t r : present) {
      f.chain(r, {r + 1});
      f.config(r, f.address(r + 1));
      f.table(r, {{1, 1, "a" + std::to_string(r)}, {11, 2, "b"}}, true);
      // A record takes two words: the first number, then the second in the top byte with the third
      // below it. For recorder 1, {1, 2, 1} is stored as 1 and 0x02000001, and uploads as one
      // sample of the second variable with the value 1.0.
      f.records(r + 1, {{0, 0xFB}, {r, 2, 1}});
    }
    f.header(12, kTagNvda, 0, 0, 2, f.address(13));
    f.header(13, kTagNvda, 0, 1, 2);
    return f;
  }

  Copy bus_{VTP32_LIBRARY_BUS}, net_{VTP32_LIBRARY_NET};
  fs::path dir_;
};

TEST_F(Access, LoadsTheLibraryOfTheTargetAndConnectsOnlyWhenNeeded) {
  ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L""), 0);
  EXPECT_EQ(bus_.calls(1), 1);
  EXPECT_EQ(bus_.calls(109) + net_.calls(109) + net_.calls(1), 0);

  ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L"rack7"), 0);
  EXPECT_EQ(bus_.calls(2), 1) << "the old instance unregistered";
  EXPECT_EQ(net_.calls(1), 1);
  EXPECT_EQ(net_.calls(109), 1);
  // The flag says that this object made the connection itself. Only then does Terminate close it;
  // a connection found already in place leaves the flag false.
  EXPECT_TRUE(VTCFlightRecorderAccess::Instance().m_bNetConnected);
  VTCFlightRecorderAccess::Terminate();
  EXPECT_EQ(net_.calls(67), 1) << "the connection it made is closed";
  EXPECT_THROW(VTCFlightRecorderAccess::Instance(), VTCFlightRecorderAccess::Failure);

  // The client name is in capitals while the target asked for is "rack7", so this also checks that
  // the comparison ignores case.
  net_.hook<PbahRecText>("PbahRecSetClient")("RACK7");
  ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L"rack7"), 0);
  EXPECT_EQ(net_.calls(109), 1) << "already connected to that target";
  EXPECT_FALSE(VTCFlightRecorderAccess::Instance().m_bNetConnected);

  // The library is still connected to RACK7 while rack9 is wanted. Switching would cut off other
  // users of the connection, so it is allowed only if the names registered are this application's
  // own; with OTHER present, Initialize returns kOtherApplication and makes no new connection.
  net_.hook<PbahRecAppName>("PbahRecSetAppName")(4, "FRTEST");
  ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L"rack9"), 0);
  EXPECT_EQ(net_.calls(57), 1);
  EXPECT_EQ(net_.calls(109), 2) << "only this application's own names: reconnected";
  net_.hook<PbahRecAppName>("PbahRecSetAppName")(9, "OTHER");
  EXPECT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L"rack1"), VTCFlightRecorderAccess::kOtherApplication);
  EXPECT_EQ(net_.calls(109), 2);
  EXPECT_THROW(VTCFlightRecorderAccess::Instance(), VTCFlightRecorderAccess::Failure);

  // No library to load: E_FAIL + 10000, and no instance.
  ::setenv(VTP32_PATH_ENV, dir_.c_str(), 1);
  // The search path now names an empty directory, so loading fails: 0x80004005 + 0x2710 =
  // 0x80006715. The path is set back right after, because the environment is shared with the tests
  // that follow.
  EXPECT_EQ(VTCFlightRecorderAccess::Initialize(L"frtest", L""), static_cast<std::int32_t>(0x80006715u));
  ::setenv(VTP32_PATH_ENV, libraryDir().c_str(), 1);
  EXPECT_THROW(VTCFlightRecorderAccess::Instance(), VTCFlightRecorderAccess::Failure);
}

TEST_F(Access, BoardTypesAndNames) {
  Probe probe;
  ASSERT_EQ(probe.InitHLIB(L"frtest", L""), 0);
  // Number 0 marks a type that must be refused with kBadBoardType.
  const std::pair<std::uint16_t, std::int32_t> rows[] = {{9, 3741}, {10, 3615}, {12, 0}};
  for (auto [type, number] : rows) {
    bus_.hook<PbahRecBoardType>("PbahRecSetBoardType")(type);
    std::uint32_t board = 0, n = 0;
    const std::int32_t s = probe.GetBoardInfo(L"board1", &board, &n);
    if (number) {
      EXPECT_EQ(s, 0);
      EXPECT_EQ(n, static_cast<std::uint32_t>(number));
    } else {
      EXPECT_EQ(s, VTCFlightRecorderAccess::kBadBoardType);
    }
  }
  // The loop leaves board type 12 set, which GetBoardInfo refuses, yet the calls below return
  // kEInvalidArg: a wrong extension, a null structure and recorder number 6 are found before the
  // board type matters.
  VTCFlightRecorderAccess& a = access();
  {
    VTTStructFRAMeasurement m{};
    EXPECT_EQ(a.UploadToBIN(L"board1", (dir_ / "x.mat").wstring(), 1), VTCFlightRecorderAccess::kEInvalidArg);
    EXPECT_EQ(a.UploadToStruct(L"board1", nullptr, 1), VTCFlightRecorderAccess::kEInvalidArg);
    EXPECT_EQ(a.UploadToStruct(L"board1", &m, 6), VTCFlightRecorderAccess::kEInvalidArg);
  }
}

TEST_F(Access, UploadsToAFileAndToAStructureGiveTheSameMeasurement) {
  serve(recorders({1}));
  VTCFlightRecorderAccess& a = access();
  // The extension in capitals must be accepted like "bin".
  const fs::path file = dir_ / "rec.BIN";
  ASSERT_EQ(a.UploadToBIN(L"board1", file.wstring(), 1), 0);
  VTTStructFRAMeasurement direct{}, viaBin{};
  // A board whose name ends in "bin" is still uploaded into the structure.
  ASSERT_EQ(a.UploadToStruct(L"boardbin", &direct, 1), 0);
  EXPECT_FALSE(fs::exists("boardbin"));
  ASSERT_EQ(a.BINToStruct(file.wstring(), &viaBin), 0);
  ASSERT_EQ(direct.signalCount, 2u);
  ASSERT_EQ(viaBin.signalCount, 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    ASSERT_EQ(direct.signals[i].count, viaBin.signals[i].count);
    for (std::uint32_t j = 0; j < direct.signals[i].count; ++j) {
      EXPECT_EQ(direct.signals[i].values[j], viaBin.signals[i].values[j]);
      EXPECT_EQ(direct.timeVectors[i].values[j], viaBin.timeVectors[i].values[j]);
    }
  }
  EXPECT_EQ(direct.signals[1].count, 1u);
  EXPECT_EQ(direct.signals[1].values[0], 1.0);
  EXPECT_EQ(std::wstring(direct.title), L"boardbin");
  VTFreeFRAMeasurement(&direct);
  VTFreeFRAMeasurement(&viaBin);
  expectUnlocked();
}

TEST_F(Access, ABoardThatIsNotIdleIsGivenUpOnUnlocked) {
  serve(recorders({1}));
  // State 3 never changes during the test, so the operation has to end by its own time limit. The
  // structure must stay without signals, as the test does not free it.
  idle(3);
  VTCFlightRecorderAccess& a = access();
  VTTStructFRAMeasurement m{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a.UploadToStruct(L"board1", &m, 1), kNotReady);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(m.signals, nullptr);
  expectUnlocked();
}

TEST_F(Access, ErasingARecorderKeepsTheOthersInTheHeadBlock) {
  serve(recorders({1, 2, 3}));
  Probe probe;
  ASSERT_EQ(probe.InitHLIB(L"frtest", L""), 0);
  ASSERT_EQ(probe.ClearFlightRecorder(0, 3615, 2), 0);
  const auto after = flash();
  // A flash laid out without recorder 2 from the start is the expected result. Comparing the whole
  // HEAD block shows that the configurations and tables of 1 and 3 were written back word for word
  // after its erase.
  const FlashImage only = recorders({1, 3});
  const std::uint32_t headWords = FlashImage::kBlock / 4;
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + headWords, only.words().begin())) << "the HEAD block";
  // Recorder 2's block: erased, with an empty valid header.
  const std::uint32_t b = 3 * headWords;
  EXPECT_EQ(after[b], kEnd);
  EXPECT_EQ(after[b + 9], kStateValid);
  EXPECT_EQ(after[b + 32 + 1], kEnd);
  // Records start 128 bytes into a block, at word 32. Recorder 1's data is in block 2, and word 32
  // + 3 is the second half of its second record.
  EXPECT_EQ(after[2 * headWords + 32 + 3], 2u << 24 | 1) << "recorder 1's records stay";
  expectUnlocked();

  // Erasing the last one leaves an empty HEAD block.
  ASSERT_EQ(probe.ClearFlightRecorder(0, 3615, 1), 0);
  ASSERT_EQ(probe.ClearFlightRecorder(0, 3615, 3), 0);
  const auto empty = flash();
  EXPECT_EQ(empty[0], kEnd);
  EXPECT_EQ(empty[9], kStateValid);
  EXPECT_EQ(empty[vtflrec::kConfigStride / 4], kEnd);
}

TEST_F(Access, ErasingWithoutDataOrWithFailures) {
  serve(recorders({1, 3}));
  Probe probe;
  ASSERT_EQ(probe.InitHLIB(L"frtest", L""), 0);
  EXPECT_EQ(probe.ClearFlightRecorder(0, 3615, 2), 0);
  EXPECT_EQ(bus_.calls(42) + bus_.calls(108), 0) << "nothing to erase, nothing written";

  // A failed read of what goes back into the HEAD block stops before any erase.
  const std::int32_t reads = bus_.calls(44);
  // Boot state, sizes, 16 block headers, 5 configuration headers, then recorder 1's header.
  fail(44, reads + 2 + 16 + 5 + 1, 4001);
  EXPECT_EQ(probe.ClearFlightRecorder(0, 3615, 3), 14001);
  EXPECT_EQ(bus_.calls(44), reads + 2 + 16 + 5 + 1);
  EXPECT_EQ(bus_.calls(108) + bus_.calls(42), 0);
  expectUnlocked();

  // An erase that fails in the middle of a chain.
  FlashImage f = recorders({1});
  f.chain(2, {6, 7, 8});
  f.config(2, f.address(6));
  serve(f);
  // The chain is blocks 6, 7 and 8, erased in that order, so the second erase hits block 7. Block
  // 6 already has its new valid header, while block 7 keeps the erasing mark written before its
  // erase was tried.
  fail(108, bus_.calls(108) + 2, 4005);
  EXPECT_EQ(probe.ClearFlightRecorder(0, 3615, 2), 14005);
  EXPECT_EQ(flash()[6 * FlashImage::kBlock / 4 + 9], kStateValid) << "the first block is done";
  EXPECT_EQ(flash()[7 * FlashImage::kBlock / 4 + 9], kStateErasing) << "the failing block marked";
  expectUnlocked();
}

// Every erase and write of an erase lands in the flash, whatever the headers name.
TEST_F(Access, ErasesStayInsideTheFlash) {
  FlashImage f = recorders({1, 2});
  const std::uint32_t end = FlashImage::kBase + 16 * FlashImage::kBlock;
  // Byte 24 is word 6, kNext, and byte 16 is word 4, kLength. The header thus promises a second
  // block at the first address after the flash, and an erase that followed it would land outside.
  f.word(f.address(3) + 24) = end;  // recorder 2's block names a next block past the flash
  f.word(f.address(3) + 16) = 2;
  f.word(f.configAddress(1) + 4) = end - 128;  // recorder 1's table runs out of the HEAD block
  serve(f);
  Probe probe;
  ASSERT_EQ(probe.InitHLIB(L"frtest", L""), 0);
  ASSERT_EQ(probe.ClearFlightRecorder(0, 3615, 2), 0);
  std::int32_t erases = 0;
  for (std::int32_t i = 0, n = bus_.hook<PbahRecCount>("PbahRecCallCount")(); i < n; ++i) {
    const PbahRecordedCall c = bus_.hook<PbahRecCall>("PbahRecGetCall")(i);
    if (c.ordinal != 108 && c.ordinal != 42) continue;
    erases += c.ordinal == 108;
    // Ordinal 108 gives its size in bytes and 42 in words, so a write of 32 words covers 128
    // bytes. The sum is formed in 64 bits so that a range near the top of the address space cannot
    // wrap and pass the check.
    const std::uint64_t bytes = c.ordinal == 108 ? c.count : 4ull * c.count;
    EXPECT_GE(c.address, FlashImage::kBase) << c.ordinal;
    EXPECT_LE(c.address + bytes, std::uint64_t{end}) << c.ordinal << " at " << std::hex << c.address;
  }
  EXPECT_EQ(erases, 2) << "recorder 2's block and the HEAD block";
  const auto after = flash();
  // The broken table address must not cost recorder 1 its configuration header, which has to be
  // written back after the HEAD block is erased.
  EXPECT_EQ(after[f.configAddress(1) / 4 - FlashImage::kBase / 4], kMarker) << "recorder 1's header kept";
  expectUnlocked();
}

// The VT3741's older layout: the used part of the area erased in one, no uploads.
TEST_F(Access, TheOlderLayoutOfTheVt3741) {
  constexpr std::uint32_t kArea = 0x02200000u, kBlock = 0x40000u;
  bus_.hook<PbahRecBoardType>("PbahRecSetBoardType")(9);
  Probe probe;
  ASSERT_EQ(probe.InitHLIB(L"frtest", L""), 0);
  for (std::uint32_t mode : {0u, 1u}) {
    // The area is 54 blocks of 0x40000 bytes, filled with kEnd. Only the first three blocks get
    // data in their first words, so a scan for the used part stops at block 3.
    std::vector<std::uint32_t> area(0x00D80000u / 4, kEnd);
    for (std::uint32_t b = 0; b < 3; ++b) area[b * kBlock / 4] = area[b * kBlock / 4 + 1] = 0x01000005u;
    area[0] = kMarker;
    area[7] = mode;
    bus_.hook<PbahRecBytes>("PbahRecSetBytes")(kArea, area.data(), static_cast<std::uint32_t>(area.size()), kBlock);
    const std::int32_t before = bus_.calls(108);
    ASSERT_EQ(probe.ClearFlightRecorder(0, 3741, 1), 0) << mode;
    EXPECT_EQ(bus_.calls(108), before + 1);
    PbahRecordedCall last{};
    for (std::int32_t i = 0, n = bus_.hook<PbahRecCount>("PbahRecCallCount")(); i < n; ++i)
      if (const PbahRecordedCall c = bus_.hook<PbahRecCall>("PbahRecGetCall")(i); c.ordinal == 108) last = c;
    EXPECT_EQ(last.address, kArea);
    // In mode 0 the erase covers 4 * 0x40000 = 0x100000 bytes. In mode 1 the scan result is not
    // used and the whole 0x00D80000 bytes go, although the data is the same.
    EXPECT_EQ(last.count, mode == 0 ? 0x100000u : 0x00D80000u) << "three blocks of data and the one that stops";
    expectUnlocked();
  }
  std::vector<std::uint32_t> area(0x00D80000u / 4, kEnd);
  area[0] = kMarker;
  bus_.hook<PbahRecBytes>("PbahRecSetBytes")(kArea, area.data(), static_cast<std::uint32_t>(area.size()), kBlock);
  const std::int32_t erases = bus_.calls(108);
  EXPECT_EQ(probe.ClearNVData(0, 3741), 0) << "no non-volatile data in that layout";
  EXPECT_EQ(bus_.calls(108), erases);
  VTCFlightRecorderAccess& a = access();
  VTTStructFRAMeasurement m{};
  EXPECT_EQ(a.UploadToStruct(L"board1", &m, 1), kNotSupported);
  EXPECT_EQ(a.UploadToBIN(L"board1", (dir_ / "old.bin").wstring(), 1), kNotSupported);
  EXPECT_FALSE(fs::exists(dir_ / "old.bin"));
}

// Every allocation of an upload or an erase failed in turn, up to a run that needs no more:
// each failure comes back as 0x8004000E with the board unlocked and no file, never as an
// exception out of the operation.
TEST_F(Access, MemoryRunningOutInAnUploadOrAnEraseGivesItsStatus) {
  const fs::path file = dir_ / "rec.bin";
  const struct {
    const char* name;
    std::function<std::int32_t(VTCFlightRecorderAccess&)> run;
  } operations[] = {
      {"upload to a BIN file", [&](VTCFlightRecorderAccess& a) { return a.UploadToBIN(L"board1", file.wstring(), 1); }},
      {"upload to a structure",
       [](VTCFlightRecorderAccess& a) {
         VTTStructFRAMeasurement m{};
         const std::int32_t s = a.UploadToStruct(L"board1", &m, 1);
         // Called on failed runs as well, so whatever the structure holds after any outcome is
         // released before the next run.
         VTFreeFRAMeasurement(&m);
         return s;
       }},
      {"erase of a recorder", [](VTCFlightRecorderAccess& a) { return a.ClearFlightRecorder(L"board1", 2); }},
      {"erase of the non-volatile data", [](VTCFlightRecorderAccess& a) { return a.ClearNVData(L"board1"); }},
  };
  VTCFlightRecorderAccess& a = access();
  for (const auto& op : operations) {
    SCOPED_TRACE(op.name);
    // Each run fails one allocation later than the one before. The first run in which the planned
    // failure is not reached has gone through all its allocations and must succeed, which ends the
    // loop; the limit of 5000 stops a loop that would not end.
    for (std::uint64_t nth = 1;; ++nth) {
      ASSERT_LT(nth, 5000u) << "no run without a failure";
      // The flash is laid afresh for each run, since an erase that failed partway has already
      // changed it.
      serve(recorders({1, 2, 3}));
      pbah_test::failHelperAllocation(nth);
      const std::int32_t status = op.run(a);
      // The result is read before the failure is switched off, and it is switched off before the
      // checks, so that no later allocation is hit by it.
      const bool failed = pbah_test::helperAllocationFailed();
      pbah_test::failHelperAllocation(0);
      expectUnlocked();
      if (!failed) {
        EXPECT_EQ(status, 0);
        break;
      }
      EXPECT_EQ(status, kOutOfMemory) << "allocation " << nth;
      EXPECT_FALSE(fs::exists(file)) << nth;
      EXPECT_TRUE(fs::is_empty(dir_)) << "no temporary file left " << nth;
    }
    // The successful last run of the BIN upload leaves its file behind. The operations after it
    // expect an empty directory, so it has to go here.
    fs::remove(file);
  }
}

TEST_F(Access, ErasingTheNonVolatileData) {
  serve(recorders({1}));
  VTCFlightRecorderAccess& a = access();
  ASSERT_EQ(a.ClearNVData(L"board1"), 0);
  const auto after = flash();
  // Both blocks of the chain must end up erased with a valid empty header, one erase call for
  // each, which gives the count of 2 below.
  for (std::uint32_t b : {12u, 13u}) {
    EXPECT_EQ(after[b * FlashImage::kBlock / 4], kEnd);
    EXPECT_EQ(after[b * FlashImage::kBlock / 4 + 9], kStateValid);
  }
  EXPECT_EQ(bus_.calls(108), 2);
  EXPECT_EQ(after[2 * FlashImage::kBlock / 4], kTagData) << "the recorder stays";
  expectUnlocked();
}

}  // namespace
