// The host's flight-recorder access on a VT3615 under the launcher, through the board-access
// library: two boots of the recorder image on one flash file (the second still running, so
// the upload gives up unlocked, then ended by the processor reset), uploads into a structure
// and a BIN file compared, recorders erased next to others, and the non-volatile data erased
// so that the next boot of the non-volatile data image reads its defaults.
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"
#include "child_process.hpp"
#include "flight_recorder_fixture.hpp"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pbah_test::FlashImage;
using namespace vtflrec;

namespace {

bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

constexpr std::uint32_t kRecorder = 5;  // the slot the board's recorder writes
constexpr std::uint32_t kBlocks = 64;   // 16 MiB in blocks of 256 KiB

// An image run to its end on the flash file; its output.
std::string boot(const std::vector<std::string>& args, const fs::path& flash, int* status) {
  const fs::path log = flash.string() + ".boot.log";
  const pid_t pid =
      childproc::spawn(args, {"ZPR_VT3615_FLASH=" + flash.string(), "ZPR_VT3615_FLREC_QUIT=1"}, log);
  *status = -1;
  if (pid <= 0) return {};
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) *status = WEXITSTATUS(st);
  return childproc::slurp(log);
}

// The recorder image under the launcher, serving after its writes until it is reset.
class Board {
 public:
  Board(const fs::path& dir, const fs::path& flash) : dir_(dir) {
    pid_ = childproc::spawn({ZPR_BOARD_LAUNCHER, "-b", name_, "-p", "flash = " + flash.string(), "--",
                             ZPR_VT3615_FLREC_IMAGE, "record"},
                            {"ZPR_CLOCK=stepped"}, dir / "board.log");
  }
  ~Board() {
    if (pid_ > 0 && !ended(5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::shm_unlink(("/zpr." + name_).c_str());
    std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / name_).c_str());
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;
  bool ended(std::chrono::milliseconds limit) {
    return within(
        [&] {
          if (pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = 0;
          return pid_ <= 0;
        },
        limit);
  }
  std::string log() const { return childproc::slurp(dir_ / "board.log"); }
  const std::string& name() const { return name_; }
  std::wstring wname() const { return {name_.begin(), name_.end()}; }

 private:
  fs::path dir_;
  // One name for every run: the library keeps the slot of a board ended by a reset until
  // a board of that name comes again, and names are told apart by eight characters.
  std::string name_ = "frboard1";
  pid_t pid_ = 0;
};

struct Measurement : VTTStructFRAMeasurement {
  Measurement() : VTTStructFRAMeasurement{} {}
  ~Measurement() { VTFreeFRAMeasurement(this); }
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;
};

const VTTStructFRAField* field(const VTTStructFRAMeasurement& m, const wchar_t* name) {
  for (std::uint32_t g = 0; g < m.groupCount; ++g)
    for (std::uint32_t i = 0; i < m.groups[g].count; ++i)
      if (std::wstring(m.groups[g].fields[i].name) == name) return &m.groups[g].fields[i];
  return nullptr;
}

void expectSame(const VTTStructFRAMeasurement& a, const VTTStructFRAMeasurement& b) {
  ASSERT_EQ(a.signalCount, b.signalCount);
  ASSERT_EQ(a.timeVectorCount, b.timeVectorCount);
  for (std::uint32_t i = 0; i < a.signalCount; ++i) {
    EXPECT_EQ(std::wstring(a.signals[i].name), std::wstring(b.signals[i].name));
    ASSERT_EQ(a.signals[i].count, b.signals[i].count) << i;
    ASSERT_EQ(a.timeVectors[i].count, b.timeVectors[i].count) << i;
    for (std::uint32_t j = 0; j < a.signals[i].count; ++j) {
      ASSERT_EQ(a.signals[i].values[j], b.signals[i].values[j]) << i << " " << j;
      ASSERT_EQ(a.timeVectors[i].values[j], b.timeVectors[i].values[j]) << i << " " << j;
    }
  }
  for (const wchar_t* name : {L"StartDateTime", L"EndDateTime"})
    EXPECT_EQ(field(a, name)->value.i64, field(b, name)->value.i64) << name;
}

std::vector<std::uint8_t> load(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class FlightRecorderBoard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_);
    ::setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  }
  void TearDown() override {
    VTCFlightRecorderAccess::Terminate();
    fs::remove_all(dir_);
  }
  VTCHlibWrapper& hlib() { return VTCFlightRecorderAccess::Instance().HLIBWrapper(); }
  std::vector<std::uint32_t> readBlock(std::uint32_t board, std::uint32_t block, std::uint32_t words) {
    std::vector<std::uint32_t> w(words);
    EXPECT_EQ(hlib().ReadBlock(board, FlashImage::kBase + block * FlashImage::kBlock, words, w.data()), 0);
    return w;
  }
  // Programs the blocks of a hand-laid image onto the board's flash.
  void program(std::uint32_t board, const FlashImage& f, const std::vector<std::uint32_t>& blocks) {
    ASSERT_EQ(hlib().LockBoard(board), 0);
    for (std::uint32_t b : blocks)
      ASSERT_EQ(hlib().WriteBlock(board, f.address(b), FlashImage::kBlock / 4,
                                  const_cast<std::uint32_t*>(&f.words()[b * FlashImage::kBlock / 4])),
                0);
    ASSERT_EQ(hlib().UnlockBoard(board), 0);
  }

  fs::path dir_ = fs::temp_directory_path() / ("zpr_frboard_" + std::to_string(::getpid()));
  fs::path flash_ = dir_ / "board.img";
};

TEST_F(FlightRecorderBoard, RecordedUploadedErasedAndBootedAgain) {
  int status = -1;
  std::string out = boot({ZPR_VT3615_NVDATA_IMAGE, "round", "1"}, flash_, &status);
  ASSERT_EQ(status, 0) << out;
  out = boot({ZPR_VT3615_FLREC_IMAGE, "record"}, flash_, &status);
  ASSERT_EQ(status, 0) << out;

  // The second recording, by an image that goes on running after it.
  Board board(dir_, flash_);
  ASSERT_TRUE(within([&] { return board.log().find("recorded") != std::string::npos; }, 120s)) << board.log();
  ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frboard", L""), 0);
  VTCFlightRecorderAccess& a = VTCFlightRecorderAccess::Instance();
  std::uint32_t index = 0;
  ASSERT_EQ(hlib().GetBoardIndex(board.wname(), &index), 0);
  {
    Measurement m;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(a.UploadToStruct(board.wname(), &m, kRecorder), kNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(m.signals, nullptr);
    std::uint32_t owner = 99;
    ASSERT_EQ(hlib().LockOwner(index, &owner), 0);
    EXPECT_EQ(owner, 0u) << "the board is left unlocked";
  }
  ASSERT_EQ(hlib().ResetDSP(index), 0);
  ASSERT_TRUE(board.ended(20s)) << board.log();

  // Board -> structure, and board -> BIN file -> structure.
  Measurement direct, viaBin;
  ASSERT_EQ(a.UploadToStruct(board.wname(), &direct, kRecorder), 0);
  const fs::path bin = dir_ / "recorder.bin";
  ASSERT_EQ(a.UploadToBIN(board.wname(), bin.wstring(), kRecorder), 0);
  ASSERT_EQ(a.BINToStruct(bin.wstring(), &viaBin), 0);
  expectSame(direct, viaBin);

  // Both recordings are in the file; the structure holds the last. Value n of variable
  // 1 + n % 3 at 1.0 + n * 0.005 s after the recording's start.
  const auto file = load(bin);
  std::uint32_t starts = 0;
  for (std::size_t at = 0x8000; at + 8 <= file.size(); at += 8) starts += file[at + 7] == 0xFB;
  EXPECT_EQ(starts, 2u);
  const wchar_t* names[] = {L"speed", L"torque", L"counter"};
  const auto total = static_cast<std::uint32_t>(std::ceil((215.5 - 1.0) / 0.005));
  ASSERT_EQ(direct.signalCount, 3u);
  const double origin = direct.timeVectors[0].values[0] - 1.0;
  for (std::uint32_t v = 0; v < 3; ++v) {
    const VTTStructFRASignal& sg = direct.signals[v];
    const VTTStructFRATimeVector& tv = direct.timeVectors[v];
    EXPECT_EQ(std::wstring(sg.name), names[v]);
    ASSERT_EQ(sg.count, (total - v + 2) / 3) << v;
    ASSERT_EQ(tv.count, sg.count);
    for (std::uint32_t j = 0; j < sg.count; ++j) {
      const std::uint32_t n = 3 * j + v;
      const double expected = v == 0 ? static_cast<double>(std::bit_cast<float>(n)) : static_cast<double>(n);
      ASSERT_EQ(sg.values[j], expected) << v << " " << j;
      // One 6.4 us step of the record's time count, and the rounding of the ticks.
      ASSERT_NEAR(tv.values[j] - origin, 1.0 + n * 0.005, 6.4e-6 + 1e-7) << v << " " << j;
    }
  }
  EXPECT_GE(origin, 0.0);
  EXPECT_LT(origin, 2.56) << "the start marker's hundredths";
  EXPECT_EQ(field(direct, L"EndDateTime")->value.i64,
            static_cast<std::int64_t>(std::floor(direct.timeVectors[2].values[direct.timeVectors[2].count - 1])));
  EXPECT_EQ(std::wstring(field(direct, L"FlightRecVersion")->value.text), L"2.1.1");
  EXPECT_EQ(std::wstring(viaBin.title), L"VT3615");

  // The only recorder erased: the HEAD block goes with it.
  std::uint32_t head = kBlocks;
  std::vector<std::uint32_t> spare;
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    const auto h = readBlock(index, b, 24);
    if (h[0] == kTagHead) head = b;
    if (h[0] == kEnd && spare.size() < 3) spare.push_back(b);
  }
  ASSERT_LT(head, kBlocks);
  ASSERT_EQ(spare.size(), 3u);
  ASSERT_EQ(a.ClearFlightRecorder(board.wname(), kRecorder), 0);
  {
    Measurement gone;
    EXPECT_EQ(a.UploadToStruct(board.wname(), &gone, kRecorder), kNoData);
    const auto h = readBlock(index, head, 24);
    EXPECT_EQ(h[0], kEnd);
    EXPECT_EQ(h[9], kStateValid);
  }

  // Recorders 1 to 3 laid into the flash by hand, then recorder 2 erased: the HEAD block
  // keeps 1 and 3 only.
  auto recorders = [&](const std::vector<std::uint32_t>& present) {
    FlashImage f(kBlocks);
    f.head(head);
    for (std::uint32_t r : present) {
      f.chain(r, {spare[r - 1]});
      f.config(r, f.address(spare[r - 1]));
      f.table(r, {{1, 1, "a" + std::to_string(r)}, {11, 2, "b"}}, true);
      f.records(spare[r - 1], {{0, 0xFB}, {r, 2, 1}});
    }
    return f;
  };
  program(index, recorders({1, 2, 3}), {head, spare[0], spare[1], spare[2]});
  ASSERT_EQ(a.ClearFlightRecorder(board.wname(), 2), 0);
  const FlashImage only = recorders({1, 3});
  const auto headAfter = readBlock(index, head, FlashImage::kBlock / 4);
  const std::uint32_t words = FlashImage::kBlock / 4;
  EXPECT_TRUE(std::equal(headAfter.begin(), headAfter.end(), only.words().begin() + head * words))
      << "the HEAD block holds recorders 1 and 3";
  EXPECT_EQ(readBlock(index, spare[1], 24)[0], kEnd);
  for (std::uint32_t r : {1u, 3u}) {
    Measurement m;
    ASSERT_EQ(a.UploadToStruct(board.wname(), &m, r), 0) << r;
    ASSERT_EQ(m.signals[1].count, 1u);
    EXPECT_EQ(m.signals[1].values[0], static_cast<double>(r));
  }

  // The non-volatile data erased: the next boot reads the defaults.
  ASSERT_EQ(a.ClearNVData(board.wname()), 0);
  VTCFlightRecorderAccess::Terminate();
  out = boot({ZPR_VT3615_NVDATA_IMAGE, "check"}, flash_, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("read 1 1 1: 100 0 0 5"), std::string::npos) << out;
}

}  // namespace
