// BIN files written from hand-laid flash images: the layout of header, table and records,
// independent of the board's byte order, an empty recorder, and a write that fails half-way.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTFlightRecorderBin.hpp"
#include "ProcessorBoardAccessHelper/VTFlightRecorderStruct.hpp"
#include "flight_recorder_fixture.hpp"

namespace fs = std::filesystem;
using pbah_test::FlashImage;
using pbah_test::Record;
using namespace vtflrec;

namespace {

// An absent or unreadable file comes back as an empty vector, so a test then fails on the size it
// expects and not on an exception here.
std::vector<std::uint8_t> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Reads in this host's byte order, and copies because `at` need not be aligned for a direct load.
// There is no bounds check: callers first assert a size that covers `at + 4`.
std::uint32_t word(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class BinFile : public pbah_test::RecordingBoard {
 protected:
  void SetUp() override {
    RecordingBoard::SetUp();
    // The process id keeps test programs running side by side out of each other's directory, which
    // several tests count the entries of.
    dir_ = fs::temp_directory_path() / ("pbah_bin_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Recorder 1 with three variables over a chain of two blocks; `units` units of records.
  static FlashImage recorder(bool bigEndian, std::uint32_t units) {
    FlashImage f;
    f.head(0);
    f.chain(1, {3, 5});
    f.config(1, f.address(3));
    f.table(1, {{1, 1, "speed"}, {5, 2, "offset"}, {11, 3, "count"}}, bigEndian);
    std::vector<Record> recs;
    // A unit is 64 bytes, eight records of 8 bytes. Kinds run 0 to 3 and kind 0 belongs to none of
    // the three variables, so 5 units give 40 records, 10 for each variable and 10 that no table
    // entry counts.
    for (std::uint32_t i = 0; i < units * 8; ++i) recs.push_back({i, i % 4, i});
    f.records(3, recs);
    return f;
  }
  // The index has to be built from the served image before the file is made, as MakeBinFileNew
  // takes it as input. A failed index is only an EXPECT, so the status returned is that of the
  // file alone.
  std::int32_t make(const FlashImage& f, const std::wstring& file, bool bigEndian) {
    serve(f);
    EXPECT_EQ(flash_.GetFlashHandle(f.geometry(), *index_, 0), 0);
    const std::uint8_t numbers[] = {1, 2, 3};
    return bin_.MakeBinFileNew(f.geometry(), *index_, 3, 0, file, numbers, bigEndian ? 1 : 0, 0);
  }
  std::int32_t make(const FlashImage& f, const fs::path& file, bool bigEndian) {
    return make(f, file.wstring(), bigEndian);
  }

  fs::path dir_;
  // wrapper_ and flash_ come from the base class, which is constructed before this member.
  VTCFlightRecorderBin bin_{wrapper_, flash_};
};

TEST_F(BinFile, HeaderTableAndRecordsStandTheSameForBothByteOrders) {
  std::vector<std::uint8_t> files[2];
  for (bool bigEndian : {true, false}) {
    const fs::path file = dir_ / (bigEndian ? "be.bin" : "le.bin");
    ASSERT_EQ(make(recorder(bigEndian, 5), file, bigEndian), 0);
    // The flag is the array index: the big-endian image's file lands in files[1], the other in
    // files[0].
    files[bigEndian] = slurp(file);
  }
  EXPECT_EQ(files[0], files[1]);
  const auto& b = files[1];
  // The records start at 32768, which the word at 8 repeats as 0x8000; five units of 64 bytes
  // bring the file to 33088 bytes.
  ASSERT_EQ(b.size(), 32768u + 5 * 64);
  EXPECT_EQ(word(b, 0), kMarker);
  EXPECT_EQ(word(b, 4), 128u);
  EXPECT_EQ(word(b, 8), 0x8000u);
  EXPECT_EQ(word(b, 32), 3615u);
  EXPECT_EQ(b[22], 2) << "major";
  EXPECT_EQ(b[20], 1) << "minor";
  // 40 records of kinds 0,1,2,3,0,...: 10 of each variable.
  const int types[] = {1, 5, 11};
  for (std::size_t i = 0; i < 3; ++i) {
    // Table entries are 128 bytes each and start at 128, so the third one is at 384. The record
    // count is the entry's first word, with number and type in the two bytes behind it.
    const std::size_t e = 128 + 128 * i;
    EXPECT_EQ(word(b, e), 10u) << i;
    EXPECT_EQ(b[e + 5], types[i]) << "type stored in the swapped half";
    EXPECT_EQ(b[e + 4], i + 1) << "number stored in the swapped half";
  }
  EXPECT_EQ(b[128 + 3 * 128 + 4], 0xFF) << "the end entry copied";
  // Record 7 stands 56 bytes into the data. Its kind is 7 % 4 = 3, kept in the top byte above the
  // value, which makes the second word 0x03000007.
  EXPECT_EQ(word(b, 32768 + 8 * 7), 7u);
  EXPECT_EQ(word(b, 32768 + 8 * 7 + 4), 3u << 24 | 7);
  expectUnlocked();
}

TEST_F(BinFile, AnEmptyRecorderGivesHeaderAndTableOnly) {
  const fs::path file = dir_ / "empty.bin";
  ASSERT_EQ(make(recorder(true, 0), file, true), 0);
  const auto b = slurp(file);
  ASSERT_EQ(b.size(), 32768u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(word(b, 128 + 128 * i), 0u);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the file must have mode 0644.
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions(), static_cast<fs::perms>(0666 & ~mask)) << "as a file the user creates";
}

TEST_F(BinFile, AFullBlockGoesOnInTheNextBlock) {
  FlashImage f = recorder(true, 0);
  f.fill(3);
  f.records(5, {{9, 2, 1}});
  const fs::path file = dir_ / "two.bin";
  ASSERT_EQ(make(f, file, true), 0);
  const auto b = slurp(file);
  // Block 3 gives everything but its first 128 bytes. Block 5 adds one whole unit although only
  // one record was laid there.
  ASSERT_EQ(b.size(), 32768u + (FlashImage::kBlock - 128) + 64);
  // This is the entry of variable 2, the kind of the single record in block 5; the filling of
  // block 3 adds nothing to its count.
  EXPECT_EQ(word(b, 128 + 128), 1u);
  EXPECT_EQ(word(b, b.size() - 64), 9u);
}

TEST_F(BinFile, AWriteThatFailsHalfWayLeavesNoFile) {
  FlashImage f = recorder(true, 3);
  f.fill(3);
  const fs::path file = dir_ / "half.bin";
  std::ofstream(file).put(0);  // an older file under the name stays as it was
  serve(f);
  ASSERT_EQ(flash_.GetFlashHandle(f.geometry(), *index_, 0), 0);
  // Building the index reads the flash too. Taking the count after it means the read chosen to
  // fail is counted from the start of MakeBinFileNew.
  const std::int32_t reads = calls(44);
  // Header, 251 entries, then the first payload; the second payload read fails.
  fail(44, reads + 1 + 251 + 2, 4001);
  const std::uint8_t numbers[] = {1, 2, 3};
  // The library's status 4001 comes back with 10000 added.
  EXPECT_EQ(bin_.MakeBinFileNew(f.geometry(), *index_, 3, 0, file.wstring(), numbers, 1, 0), 14001);
  EXPECT_EQ(fs::file_size(file), 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
  expectUnlocked();
}

TEST_F(BinFile, ATableAddressOutsideTheFlashWritesNoFile) {
  const FlashImage inside = recorder(true, 1);
  const std::uint32_t end = inside.address(0) + 16 * FlashImage::kBlock;
  // The last address lies inside the flash, but only 64 bytes are left behind it, fewer than one
  // 128-byte entry needs. Checking the start address alone would let it through.
  for (std::uint32_t table : {0x30000000u, FlashImage::kBase - 128, end - 64}) {
    FlashImage f = recorder(true, 1);
    // Replaces the table address in recorder 1's configuration after the image is laid. The block
    // chain stays intact, so the index is still built and the refusal comes from making the file.
    f.word(f.configAddress(1) + 4) = table;
    const fs::path file = dir_ / "bad.bin";
    EXPECT_EQ(make(f, file, true), kNoData) << std::hex << table;
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(dir_)) << "no temporary file left";
    expectUnlocked();
  }
}

// Names go to the file system as UTF-8, whatever the ANSI code page; one that has no UTF-8
// form is refused, never written under a name another upload may also get.
TEST_F(BinFile, FileNamesAreUtf8AndUnrepresentableOnesAreRefused) {
  const struct {
    const wchar_t* wide;
    const char* utf8;
  } names[] = {{L"\u65E5\u672C.bin", "\xE6\x97\xA5\xE6\x9C\xAC.bin"},
               {L"\u4E2D\u56FD.bin", "\xE4\xB8\xAD\xE5\x9B\xBD.bin"},
               {L"\u00E9.bin", "\xC3\xA9.bin"}};
  // Each name gets a file of its own size, 1, 2 and 3 units. Two names falling together on disk
  // would show as a wrong size or as fewer than three entries.
  std::uint32_t units = 1;
  for (const auto& n : names) {
    ASSERT_EQ(make(recorder(true, units), dir_.wstring() + L"/" + n.wide, true), 0) << n.utf8;
    std::error_code ec;
    // The file is looked up by its UTF-8 bytes, not by the wide name it was written under. With
    // the error code a missing file fails the comparison and does not throw.
    EXPECT_EQ(fs::file_size(dir_ / n.utf8, ec), 32768u + 64 * units) << n.utf8;
    std::int32_t notBin = -1;
    std::uint16_t major = 0, minor = 0;
    std::uint32_t layout = 0;
    EXPECT_EQ(VTCFlightRecorderBin::CheckBinFile(dir_.wstring() + L"/" + n.wide, &notBin, &major, &minor, &layout),
              0);
    EXPECT_EQ(notBin, 0);
    ++units;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);

  // A lone surrogate, a value above the last code point 0x10FFFF, and an embedded null. The last
  // needs its length of 7 given, since a plain literal would end after the "a".
  const std::wstring refused[] = {L"half\xD800.bin", L"beyond\x110000.bin", std::wstring(L"a\0b.bin", 7)};
  for (const std::wstring& name : refused) {
    EXPECT_EQ(make(recorder(true, 1), dir_.wstring() + L"/" + name, true), kFileOpen);
    std::int32_t notBin = -1;
    std::uint16_t major = 0, minor = 0;
    std::uint32_t layout = 0;
    EXPECT_EQ(VTCFlightRecorderBin::CheckBinFile(dir_.wstring() + L"/" + name, &notBin, &major, &minor, &layout),
              kFileOpen);
    expectUnlocked();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3) << "nothing written";
}

// The file is written under a temporary name beside it: that name fits wherever the final
// one does, up to the longest name the file system takes.
TEST_F(BinFile, TheLongestNameTheFileSystemTakesIsWritten) {
  const std::size_t longest = static_cast<std::size_t>(::pathconf(dir_.c_str(), _PC_NAME_MAX));
  ASSERT_GE(longest, 250u);
  // A temporary name made by lengthening the final one could still fit at 250 characters and fail
  // at the limit, so both lengths are tried.
  for (const std::size_t length : {std::size_t{250}, longest}) {
    const std::string name = std::string(length - 4, 'n') + ".bin";
    ASSERT_EQ(make(recorder(true, 2), dir_ / name, true), 0) << length;
    EXPECT_EQ(fs::file_size(dir_ / name), 32768u + 2 * 64);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
    // Removed so that the next length again expects exactly one entry in the directory.
    fs::remove(dir_ / name);
  }
}

TEST_F(BinFile, ADirectoryIsAFileThatCannotBeOpened) {
  const fs::path sub = dir_ / "sub.bin";
  fs::create_directories(sub);
  std::int32_t notBin = -1;
  std::uint16_t major = 0, minor = 0;
  std::uint32_t layout = 0;
  // On Linux a directory can be opened for reading and only the read fails, so a successful open
  // alone does not prove that there is a file.
  EXPECT_EQ(VTCFlightRecorderBin::CheckBinFile(sub.wstring(), &notBin, &major, &minor, &layout), kFileOpen);
  VTTStructFRAMeasurement m{};
  EXPECT_EQ(VTCFlightRecorderStruct(wrapper_, flash_).ReadBIN(sub.wstring(), &m), kFileOpen);
  EXPECT_EQ(m.signals, nullptr);
  const std::int32_t reads = calls(44);
  EXPECT_EQ(make(recorder(true, 1), sub, true), kFileOpen);
  // make() builds the index before it tries the file, hence 21 reads and not none.
  EXPECT_EQ(calls(44) - reads, 16 + 5) << "the index only: refused before the recorder is read";
  EXPECT_TRUE(fs::is_directory(sub));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary file left";
  expectUnlocked();
}

TEST_F(BinFile, CheckTellsBinFilesFromOthers) {
  const fs::path file = dir_ / "a.bin";
  ASSERT_EQ(make(recorder(true, 1), file, true), 0);
  std::int32_t notBin = -1;
  std::uint16_t major = 0, minor = 0;
  std::uint32_t layout = 0;
  ASSERT_EQ(VTCFlightRecorderBin::CheckBinFile(file.wstring(), &notBin, &major, &minor, &layout), 0);
  EXPECT_EQ(notBin, 0);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(minor, 1);
  EXPECT_EQ(layout, 0x010000u);
  std::vector<std::uint8_t> b = slurp(file);
  // One flipped bit in the first byte spoils the marker word and leaves the rest as it was.
  b[0] ^= 1;
  std::ofstream(dir_ / "other.bin", std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  // The status stays 0 for a readable file that is no BIN file; notBin carries that answer. A file
  // that cannot be opened gives a status instead.
  ASSERT_EQ(VTCFlightRecorderBin::CheckBinFile((dir_ / "other.bin").wstring(), &notBin, &major, &minor, &layout), 0);
  EXPECT_EQ(notBin, 1);
  EXPECT_EQ(VTCFlightRecorderBin::CheckBinFile((dir_ / "none.bin").wstring(), &notBin, &major, &minor, &layout),
            kFileOpen);
}

}  // namespace
