// Measurements from hand-laid flash images, straight from the board and through BIN files:
// values by type, times, recordings, lost records, the texts, and the older layout's file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTFlightRecorderBin.hpp"
#include "ProcessorBoardAccessHelper/VTFlightRecorderStruct.hpp"
#include "failing_new.hpp"
#include "flight_recorder_fixture.hpp"

namespace fs = std::filesystem;
using pbah_test::FlashImage;
using pbah_test::Record;
using namespace vtflrec;

namespace {

// Plain copy of one signal with the times it points to. The defaulted comparison wants equal
// names, lengths and doubles with no tolerance, so two routes to the same data must do the same
// arithmetic.
struct Series {
  std::wstring name;
  std::vector<double> times, values;
  bool operator==(const Series&) const = default;
};

// Copies the signals out in their stored order. A signal names its time vector by index, so the
// times come through s.timeVector, and each list is sized by its own count: differing counts show
// up as lists of differing length. A count of 0 leaves its array pointer untouched, which matters
// because an empty signal has null there.
std::vector<Series> series(const VTTStructFRAMeasurement& m) {
  std::vector<Series> out;
  for (std::uint32_t i = 0; i < m.signalCount; ++i) {
    const auto& s = m.signals[i];
    const auto& t = m.timeVectors[s.timeVector];
    Series x{s.name, {}, {}};
    for (std::uint32_t j = 0; j < s.count; ++j) x.values.push_back(s.values[j]);
    for (std::uint32_t j = 0; j < t.count; ++j) x.times.push_back(t.values[j]);
    out.push_back(x);
  }
  return out;
}

// Looks through the groups in order and gives the first field of that name, or null. The pointer
// leads into the measurement's own arrays and dies with them. The tests use the result directly,
// so they ask for names the route in question must supply.
const VTTStructFRAField* field(const VTTStructFRAMeasurement& m, const wchar_t* name) {
  for (std::uint32_t g = 0; g < m.groupCount; ++g)
    for (std::uint32_t i = 0; i < m.groups[g].count; ++i)
      if (std::wstring(m.groups[g].fields[i].name) == name) return &m.groups[g].fields[i];
  return nullptr;
}

// Owns the arrays that a read hangs into the plain struct. The base starts zeroed, so the
// destructor can also run on a measurement that was never filled. Copying is deleted because two
// copies would free the same arrays.
struct Measurement : VTTStructFRAMeasurement {
  Measurement() : VTTStructFRAMeasurement{} {}
  ~Measurement() { VTFreeFRAMeasurement(this); }
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;
};

// Gives the raw IEEE word of a float, as a record stores it: 1.5f becomes 0x3FC00000.
std::uint32_t bits(float f) {
  std::uint32_t w;
  std::memcpy(&w, &f, 4);
  return w;
}

class Structure : public pbah_test::RecordingBoard {
 protected:
  // The process id in the name keeps test programs running side by side out of each other's files.
  // One test calls this a second time midway, which create_directories accepts for an existing
  // directory.
  void SetUp() override {
    RecordingBoard::SetUp();
    dir_ = fs::temp_directory_path() / ("pbah_struct_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Lays out a recording over the chained blocks 3 and 5 with three variables. Each table entry
  // gives type, number and name; the second field of a data record is that number. Type 1 reads
  // the record's word as a float, 5 as a signed and 11 as an unsigned integer.
  static FlashImage recorder(const std::vector<Record>& recs) {
    FlashImage f;
    f.head(0);
    f.chain(1, {3, 5});
    f.config(1, f.address(3));
    f.table(1, {{1, 1, "speed"}, {5, 2, "offset"}, {11, 3, "count"}}, true);
    f.records(3, recs);
    return f;
  }
  // Puts the image on the board and gathers it directly. The status is returned unchecked, since
  // several tests want an error here.
  std::int32_t fromBoard(const FlashImage& f, Measurement& m) {
    serve(f);
    const VTFlRecFlashType g = f.geometry();
    return struct_.MakeStructNew(&g, index_.get(), L"board1", 1, 1, 0, &m);
  }
  // Writes the same image to a BIN file in the test's directory and returns its path. The flash
  // handle has to be fetched for the served image before the file is made. The checks are EXPECT
  // because ASSERT needs a function returning void; after a failure here the caller's own status
  // check still follows.
  fs::path bin(const FlashImage& f, const char* name) {
    serve(f);
    EXPECT_EQ(flash_.GetFlashHandle(f.geometry(), *index_, 0), 0);
    const std::uint8_t numbers[] = {1, 2, 3};
    const fs::path file = dir_ / name;
    EXPECT_EQ(bin_.MakeBinFileNew(f.geometry(), *index_, 3, 0, file.wstring(), numbers, 1, 0), 0);
    return file;
  }

  fs::path dir_;
  VTCFlightRecorderBin bin_{wrapper_, flash_};
  VTCFlightRecorderStruct struct_{wrapper_, flash_};
};

// One image is read by both routes. Variables 2 and 3 hold the same word 0xFFFFFFFF, so their
// results, -1 and 4294967295, show that the type from the table decides the reading.
TEST_F(Structure, ValuesByTypeAndTimesFromTheBoardAndThroughABinFile) {
  const FlashImage f = recorder({{0x25, 0xFB},
                                 {bits(1.5f), 1, 100},
                                 {0xFFFFFFFFu, 2, 200},
                                 {0xFFFFFFFFu, 3, 300},
                                 {1, 0xFE, 2},
                                 {bits(-2.0f), 1, 10}});
  Measurement direct, viaBin;
  ASSERT_EQ(fromBoard(f, direct), 0);
  ASSERT_EQ(struct_.ReadBIN(bin(f, "a.bin").wstring(), &viaBin), 0);
  const auto s = series(direct);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].name, L"speed");
  EXPECT_EQ(s[0].values, (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(s[1].values, (std::vector<double>{-1.0}));
  EXPECT_EQ(s[2].values, (std::vector<double>{4294967295.0}));
  // The 0xFE record carries the clock past its 32-bit range: its 1 counts 2^32 steps of 50 ns,
  // about 214.748 s, and its 2 counts steps of 12.8 us. Added to the start of 0.37 s (0x25 is 37
  // hundredths), this moves the last value to about 215.118 s, hence the EndDateTime of 215 below.
  const double extension = 4294967296.0 * 5e-8 + 2 * 1.28e-5;
  EXPECT_DOUBLE_EQ(s[0].times[0], 0.37 + 100 * 6.4e-6);
  EXPECT_DOUBLE_EQ(s[0].times[1], 0.37 + extension + 10 * 6.4e-6);
  EXPECT_EQ(series(viaBin), s) << "the same measurement through the BIN file";
  EXPECT_EQ(std::wstring(direct.title), L"board1");
  EXPECT_EQ(std::wstring(viaBin.title), L"VT3615");
  // The two routes agree in signals and times but not in their descriptive groups: the file route
  // has one group more, and SourceFile and Size are looked up on that side.
  EXPECT_EQ(direct.groupCount, 2u);
  EXPECT_EQ(viaBin.groupCount, 3u);
  EXPECT_EQ(std::wstring(direct.signals[0].unit), L"sec");
  EXPECT_EQ(std::wstring(field(direct, L"Description")->value.text), L"VT3615 Flight Recorder Data");
  EXPECT_EQ(std::wstring(field(direct, L"FlightRecVersion")->value.text), L"2.1");
  EXPECT_EQ(std::wstring(field(direct, L"Note")->value.text), L"");
  EXPECT_EQ(field(direct, L"StartDateTime")->value.i64, 0);
  EXPECT_EQ(field(direct, L"EndDateTime")->value.i64, 215);
  EXPECT_EQ(std::wstring(field(viaBin, L"SourceFile")->value.text), (dir_ / "a.bin").wstring());
  EXPECT_EQ(field(viaBin, L"Size")->value.i32, 32768 + 64);
  expectUnlocked();
}

TEST_F(Structure, TheLastOfTwoRecordingsAndLostRecords) {
  const FlashImage f = recorder({{0, 0xFB},
                                 {bits(1.0f), 1, 1},
                                 {0, 0, 0},
                                 {0, 0, 0},
                                 {0, 0, 0},
                                 {0, 0, 0},
                                 {0, 0, 0},
                                 {0, 0, 0},
                                 {0, 0xFB},
                                 {bits(2.0f), 1, 1},
                                 {2, 0xFC},
                                 {bits(3.0f), 1, 2},
                                 {3, 0xFC},
                                 {5, 0xFC}});
  Measurement direct, viaBin;
  ASSERT_EQ(fromBoard(f, direct), kLostRecords);
  ASSERT_EQ(struct_.ReadBIN(bin(f, "b.bin").wstring(), &viaBin), kLostRecords);
  const auto s = series(direct);
  EXPECT_EQ(s[0].values, (std::vector<double>{2.0, 3.0}));
  // Variables in the table without a value in the last recording keep their signal, with a count
  // of 0 and null arrays, so a reader must go by the count.
  EXPECT_EQ(s[1].values.size(), 0u);
  EXPECT_EQ(direct.signals[1].count, 0u);
  EXPECT_EQ(direct.signals[1].values, nullptr);
  EXPECT_EQ(direct.timeVectors[1].values, nullptr);
  EXPECT_EQ(series(viaBin), s);
  const std::wstring note = field(direct, L"Note")->value.text;
  EXPECT_EQ(note, L"WARNING: overrun during flight recording detected (data incomplete) 10");
}

// Number 9 is not among the table's 1 to 3. The valid 1.0 read before it is not handed out either:
// the result is all or nothing on both routes.
TEST_F(Structure, ARecordOfAnUnknownVariableLeavesNoArrays) {
  const FlashImage f = recorder({{0, 0xFB}, {bits(1.0f), 1, 1}, {7, 9, 1}});
  Measurement direct, viaBin;
  EXPECT_EQ(fromBoard(f, direct), kBadRecord);
  EXPECT_EQ(struct_.ReadBIN(bin(f, "c.bin").wstring(), &viaBin), kBadRecord);
  for (const Measurement* m : {&direct, &viaBin}) {
    EXPECT_EQ(m->timeVectors, nullptr);
    EXPECT_EQ(m->signals, nullptr);
    EXPECT_EQ(m->groups, nullptr);
    EXPECT_EQ(m->title, nullptr);
  }
  expectUnlocked();
}

// A first, undisturbed run counts the block reads. A second run over the same image then fails the
// last of them, at a point where the value of the first block has already been gathered.
TEST_F(Structure, AReadThatFailsMidWalkLeavesNoArrays) {
  FlashImage f = recorder({{0, 0xFB}, {bits(1.0f), 1, 1}});
  // Fills up block 3 so that the walk has to go on to block 5, the next in the chain.
  f.fill(3);
  f.records(5, {{bits(2.0f), 1, 2}});
  Measurement whole;
  ASSERT_EQ(fromBoard(f, whole), 0);
  ASSERT_EQ(whole.signals[0].count, 2u) << "one value in each block";
  const std::int32_t reads = calls(44);
  // Setting up afresh before arming the failure starts the counting anew, so the call numbered
  // reads is the last one of the identical second run.
  SetUp();
  fail(44, reads, 4001);  // the second block's payload
  Measurement m;
  // A library status comes back raised by 10000, here 4001 as 14001, which tells it from the
  // reader's own codes.
  EXPECT_EQ(fromBoard(f, m), 14001);
  EXPECT_EQ(m.timeVectors, nullptr);
  EXPECT_EQ(m.signals, nullptr);
  EXPECT_EQ(m.groups, nullptr);
  EXPECT_EQ(m.title, nullptr);
  expectUnlocked();
}

// Every allocation of the gathering failed in turn, up to a run that needs no more: each
// failure gives 0x8004000E and no arrays, some of them after the records were read.
TEST_F(Structure, MemoryRunningOutWhileGatheringLeavesNoArrays) {
  std::vector<Record> recs{{0, 0xFB}};
  // The 200 values go round the three variables, so variable 1 gets those with i = 0, 3, ... 198,
  // which makes the 67 expected below. That many also makes the gathering's storage grow, giving
  // more allocations to fail.
  for (std::uint32_t i = 0; i < 200; ++i) recs.push_back({bits(static_cast<float>(i)), 1 + i % 3, i});
  const FlashImage f = recorder(recs);
  serve(f);
  const VTFlRecFlashType g = f.geometry();
  std::vector<std::int32_t> failedReads;
  std::int32_t wholeReads = 0;
  for (std::uint64_t nth = 1;; ++nth) {
    // Bounds the loop, which otherwise ends only with a run in which no allocation failed.
    ASSERT_LT(nth, 5000u) << "no run without a failure";
    Measurement m;
    const std::int32_t before = calls(44);
    pbah_test::failHelperAllocation(nth);
    const std::int32_t status = struct_.MakeStructNew(&g, index_.get(), L"board1", 1, 1, 0, &m);
    // The flag is read before the failing is switched off, and both happen before the checks and
    // the freeing of m, so the armed failure touches the call under test alone.
    const bool failed = pbah_test::helperAllocationFailed();
    pbah_test::failHelperAllocation(0);
    if (!failed) {
      ASSERT_EQ(status, 0);
      ASSERT_EQ(m.signalCount, 3u);
      EXPECT_EQ(m.signals[0].count, 67u);
      wholeReads = calls(44) - before;
      break;
    }
    EXPECT_EQ(status, kOutOfMemory) << "allocation " << nth;
    EXPECT_EQ(m.timeVectors, nullptr) << nth;
    EXPECT_EQ(m.signals, nullptr) << nth;
    EXPECT_EQ(m.groups, nullptr) << nth;
    EXPECT_EQ(m.title, nullptr) << nth;
    failedReads.push_back(calls(44) - before);
  }
  // A failed run with as many block reads as the complete one must have failed after the last
  // read, while the results were being built. Without such a run the test would not have covered
  // that stage.
  EXPECT_NE(std::find(failedReads.begin(), failedReads.end(), wholeReads), failedReads.end())
      << "no failure after the records were read";
  expectUnlocked();
}

TEST_F(Structure, BinFilesRouteByMarkerAndVersion) {
  Measurement m;
  // A full 32 KB of zeros is long enough to be looked at but has no marker in its first word, so
  // the answer differs from that for a file that does not exist.
  std::vector<std::uint8_t> junk(32768, 0);
  std::ofstream(dir_ / "junk.bin", std::ios::binary).write(reinterpret_cast<const char*>(junk.data()), junk.size());
  EXPECT_EQ(struct_.ReadBIN((dir_ / "junk.bin").wstring(), &m), kNotBin);
  EXPECT_EQ(struct_.ReadBIN((dir_ / "none.bin").wstring(), &m), kFileOpen);

  // Version 2.0: an image of the older VT3741 area, with a calendar date marker.
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  constexpr std::uint32_t kArea = 0x02200000u;
  // The rest of the image is 0xFF, as erased flash reads. The pointers in words 1 and 2 are board
  // addresses, so kArea is added to the byte offsets 0x100 and 0x20000 at which the table and the
  // records are placed.
  std::vector<std::uint32_t> image(0x00D80000 / 4, 0xFFFFFFFFu);
  image[0] = kMarker;
  image[1] = kArea + 0x100;
  image[2] = kArea + 0x20000;
  image[5] = 2u << 16;  // version 2.0
  std::uint8_t entry[264] = {};
  entry[5] = 1;  // type 1, stored with its bytes swapped
  entry[4] = 1;
  entry[6] = 'n', entry[7] = 'a', entry[8] = 'm', entry[9] = 'e';
  // Swaps the 256 name bytes in pairs: "name" lies in the image as "anem" and has to come back in
  // order.
  for (std::uint32_t b = 6; b < 262; b += 2) std::swap(entry[b], entry[b + 1]);  // as 16-bit reads store it
  std::memcpy(reinterpret_cast<std::uint8_t*>(image.data()) + 0x100, entry, sizeof entry);
  // An entry of 0xFF bytes follows the single variable, so the table yields one signal.
  std::uint8_t end[264];
  std::memset(end, 0xFF, sizeof end);
  std::memcpy(reinterpret_cast<std::uint8_t*>(image.data()) + 0x100 + 264, end, sizeof end);
  const std::uint32_t at = 0x20000 / 4;
  image[at] = 25u | 0u << 8 | 0u << 16 | 12u << 24;       // 12:00:00.25
  image[at + 1] = 0xFDu << 24 | 8u << 16 | 5u << 8 | 1u;  // 2008-05-01
  image[at + 2] = bits(4.0f);
  // The top byte is the variable's number, the low part the time in ticks of 10.24 us: 100 ticks
  // are the 0.001024 s expected below, on top of the 0.25 s of the start.
  image[at + 3] = 1u << 24 | 100;
  const fs::path old = dir_ / "old.bin";
  std::ofstream(old, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size() * 4));
  ASSERT_EQ(struct_.ReadBIN(old.wstring(), &m), 0);
  // tm counts years from 1900 and months from 0, so 108 and 4 are May 2008. With tm_isdst at -1,
  // mktime finds out itself that summer time is in force in Berlin on that day.
  std::tm moment{};
  moment.tm_year = 108;
  moment.tm_mon = 4;
  moment.tm_mday = 1;
  moment.tm_hour = 12;
  moment.tm_isdst = -1;
  // Local midnight of 1 January 1970 lies before the UTC epoch in Berlin, at -3600. Converting 2
  // January and taking a day off gets there without a negative result from mktime. The difference
  // of the two moments is real elapsed time, one hour less than the wall clocks suggest because of
  // summer time.
  std::tm epoch{};
  epoch.tm_year = 70;
  epoch.tm_mday = 2;
  epoch.tm_isdst = -1;
  const double sinceLocal1970 = static_cast<double>(std::mktime(&moment)) - (std::mktime(&epoch) - 86400.0);
  const auto s = series(m);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].name, L"name");
  ASSERT_EQ(s[0].values, (std::vector<double>{4.0}));
  EXPECT_DOUBLE_EQ(s[0].times[0], sinceLocal1970 + 0.25 + 0.001024);
  EXPECT_EQ(std::wstring(m.title), L"VT3741");
  EXPECT_EQ(std::wstring(field(m, L"Description")->value.text), L"VT3741 (KRBX) Flight Recorder Data");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
