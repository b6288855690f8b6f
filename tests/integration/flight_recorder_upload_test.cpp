// The host's flight-recorder access on a flash the VT3615 recorder image wrote in its own
// process: the file served to the access object by the recording library, uploaded into a
// structure and into a BIN file, the two measurements compared, and the recorder erased,
// also where its chain's last next-block word names a block of others.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCFlightRecorderAccess.hpp"
#include "child_process.hpp"
#include "recording_library.hpp"
#include "vtp32/vtp32.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kBase = 0x18000000u, kBlock = 0x40000u;

struct Scratch {
  fs::path dir;
  explicit Scratch(const std::string& name)
      : dir(fs::temp_directory_path() / ("zpr_frup_" + std::to_string(::getpid()) + "_" + name)) {
    fs::create_directories(dir);
    fs::copy_file(PBAH_RECORDING_LIBRARY, dir / VTP32_LIBRARY_BUS, fs::copy_options::overwrite_existing);
    ::setenv(VTP32_PATH_ENV, dir.c_str(), 1);
  }
  ~Scratch() { fs::remove_all(dir); }
};

// The flash file's words, stored most significant byte first.
std::vector<std::uint32_t> words(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::uint32_t> w(b.size() / 4);
  for (std::size_t i = 0; i < w.size(); ++i)
    w[i] = std::uint32_t{b[4 * i]} << 24 | std::uint32_t{b[4 * i + 1]} << 16 | std::uint32_t{b[4 * i + 2]} << 8 |
           b[4 * i + 3];
  return w;
}

// The image's linear recording of 3 variables in recorder 5, HEAD in block 0: "record" in
// DATA blocks 1 to 8, "fill" in 1 to 4 written until full.
std::vector<std::uint32_t> recordedFlash(const fs::path& dir, const char* mode = "record") {
  const fs::path flash = dir / "board.img";
  const pid_t pid =
      childproc::spawn({ZPR_VT3615_FLREC_IMAGE, mode},
                       {"ZPR_VT3615_FLASH=" + flash.string(), "ZPR_VT3615_FLREC_QUIT=1"}, dir / "image.log");
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childproc::slurp(dir / "image.log");
  std::vector<std::uint32_t> image = words(flash);
  EXPECT_EQ(image.size() * 4 % kBlock, 0u);
  return image;
}

// The access initialised on the recording library, which serves `image` as the flash of an
// idle VT3615.
class ServedFlash {
 public:
  ServedFlash(const Scratch& s, const std::vector<std::uint32_t>& image) : words_(image.size()) {
    EXPECT_EQ(VTCFlightRecorderAccess::Initialize(L"frup", L""), 0);
    lib_ = ::dlopen((s.dir / VTP32_LIBRARY_BUS).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib_, nullptr);
    reinterpret_cast<PbahRecBoardType>(hook("PbahRecSetBoardType"))(10);
    std::vector<std::uint32_t> section(0x100 / 4, 0);
    section[0] = 10;  // the image has ended: idle
    section[0xAC / 4] = static_cast<std::uint32_t>(image.size() * 4);
    section[0xB0 / 4] = kBlock;
    auto bytes = reinterpret_cast<PbahRecBytes>(hook("PbahRecSetBytes"));
    bytes(0x07FF0000u, section.data(), static_cast<std::uint32_t>(section.size()), 0);
    bytes(kBase, image.data(), static_cast<std::uint32_t>(image.size()), kBlock);
  }
  ~ServedFlash() {
    VTCFlightRecorderAccess::Terminate();
    if (lib_) ::dlclose(lib_);
  }
  ServedFlash(const ServedFlash&) = delete;
  ServedFlash& operator=(const ServedFlash&) = delete;
  void* hook(const char* name) const { return lib_ ? ::dlsym(lib_, name) : nullptr; }
  // The flash as it is now.
  std::vector<std::uint32_t> flash() const {
    std::vector<std::uint32_t> now(words_);
    reinterpret_cast<PbahRecReadBytes>(hook("PbahRecGetBytes"))(kBase, now.data(),
                                                                   static_cast<std::uint32_t>(now.size()));
    return now;
  }

 private:
  std::size_t words_;
  void* lib_ = nullptr;
};

constexpr std::size_t kBlockWords = kBlock / 4;
constexpr std::uint32_t kNext = 6;
std::uint32_t blockAddress(std::uint32_t b) { return kBase + b * kBlock; }

TEST(FlightRecorderUpload, TheImagesRecordingThroughStructureAndBinFile) {
  Scratch s("record");
  const std::vector<std::uint32_t> image = recordedFlash(s.dir);
  ASSERT_FALSE(image.empty());
  ServedFlash served(s, image);

  VTCFlightRecorderAccess& a = VTCFlightRecorderAccess::Instance();
  VTTStructFRAMeasurement direct{}, viaBin{};
  ASSERT_EQ(a.UploadToStruct(L"board1", &direct, 5), 0);
  const fs::path bin = s.dir / "record.bin";
  ASSERT_EQ(a.UploadToBIN(L"board1", bin.wstring(), 5), 0);
  ASSERT_EQ(a.BINToStruct(bin.wstring(), &viaBin), 0);

  // Value n of variable 1 + n % 3, 5 ms apart.
  const wchar_t* names[] = {L"speed", L"torque", L"counter"};
  const std::uint32_t total = static_cast<std::uint32_t>(std::ceil((215.5 - 1.0) / 0.005));
  ASSERT_EQ(direct.signalCount, 3u);
  ASSERT_EQ(viaBin.signalCount, 3u);
  for (std::uint32_t v = 0; v < 3; ++v) {
    const VTTStructFRASignal& sg = direct.signals[v];
    const VTTStructFRATimeVector& tv = direct.timeVectors[v];
    EXPECT_EQ(std::wstring(sg.name), names[v]);
    ASSERT_EQ(sg.count, (total - v + 2) / 3) << v;
    for (std::uint32_t j = 0; j < sg.count; ++j) {
      const std::uint32_t n = 3 * j + v;
      const double expected = v == 0 ? static_cast<double>(std::bit_cast<float>(n)) : static_cast<double>(n);
      ASSERT_EQ(sg.values[j], expected) << v << " " << j;
      if (j > 0) { ASSERT_NEAR(tv.values[j] - tv.values[j - 1], 0.015, 2 * 6.4e-6 + 1e-9) << v << " " << j; }
      ASSERT_EQ(sg.values[j], viaBin.signals[v].values[j]);
      ASSERT_EQ(tv.values[j], viaBin.timeVectors[v].values[j]);
    }
  }
  VTFreeFRAMeasurement(&direct);
  VTFreeFRAMeasurement(&viaBin);

  // Erased, the recorder is gone from the flash.
  ASSERT_EQ(a.ClearFlightRecorder(L"board1", 5), 0);
  VTTStructFRAMeasurement after{};
  EXPECT_EQ(a.UploadToStruct(L"board1", &after, 5), vtflrec::kNoData);
}


// Signal counts of a recorder's upload, or the failing status.
std::vector<std::uint32_t> signalCounts(std::uint32_t recorder, std::int32_t* status) {
  VTTStructFRAMeasurement m{};
  *status = VTCFlightRecorderAccess::Instance().UploadToStruct(L"board1", &m, recorder);
  std::vector<std::uint32_t> counts;
  for (std::uint32_t v = 0; v < m.signalCount; ++v) counts.push_back(m.signals[v].count);
  VTFreeFRAMeasurement(&m);
  return counts;
}

// Beside the board's recorder 5, a recorder 1 of two blocks (20, 21: copies of the board's
// first two, with their configuration and table) and an application image in block 30.
struct OthersFlash {
  static constexpr std::uint32_t kFirst = 20, kAppl = 30;
  std::vector<std::uint32_t> image;
  explicit OthersFlash(std::vector<std::uint32_t> board) : image(std::move(board)) {
    for (std::uint32_t i = 0; i < 2; ++i) {
      std::copy_n(image.begin() + (1 + i) * kBlockWords, kBlockWords, image.begin() + (kFirst + i) * kBlockWords);
      std::uint32_t* h = &image[(kFirst + i) * kBlockWords];
      h[1] = 0;
      h[3] = i;
      h[4] = 2;
      h[5] = i == 0 ? 0xFFFFFFFFu : blockAddress(kFirst);
      h[6] = i == 0 ? blockAddress(kFirst + 1) : 0xFFFFFFFFu;
    }
    constexpr std::size_t c5 = 5 * vtflrec::kConfigStride / 4, c1 = vtflrec::kConfigStride / 4;
    std::copy_n(image.begin() + c5, vtflrec::kConfigStride / 4, image.begin() + c1);
    image[c1 + 1] = kBase + vtflrec::kConfigStride + 0x80;
    image[c1 + 2] = blockAddress(kFirst);
    std::uint32_t* appl = &image[kAppl * kBlockWords];
    const std::uint32_t header[10] = {vtflrec::kTagAppl, 0, 0xFFFFFFFFu, 0, 1, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x60, 0,
                                      vtflrec::kStateValid};
    std::copy(std::begin(header), std::end(header), appl);
    for (std::size_t w = 32; w < kBlockWords; ++w) appl[w] = 0xA5000000u + static_cast<std::uint32_t>(w);
  }
  std::vector<std::uint32_t> block(const std::vector<std::uint32_t>& flash, std::uint32_t b) const {
    return {flash.begin() + b * kBlockWords, flash.begin() + (b + 1) * kBlockWords};
  }
};

// The last block of the board's recorder names a block that is not its own: the index ends
// the chain there, and the erase leaves that block, and everything of others, as it was.
TEST(FlightRecorderUpload, AnEraseEndsAtANextWordNamingABlockOfOthers) {
  Scratch s("others");
  const std::vector<std::uint32_t> board = recordedFlash(s.dir);
  ASSERT_FALSE(board.empty());
  const struct {
    const char* name;
    std::uint32_t next;
  } cases[] = {{"the HEAD block", blockAddress(0)},
               {"the application block", blockAddress(OthersFlash::kAppl)},
               {"another recorder's block", blockAddress(OthersFlash::kFirst)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OthersFlash f(board);
    ASSERT_EQ(f.image[8 * kBlockWords], vtflrec::kTagData);
    ASSERT_EQ(f.image[8 * kBlockWords + kNext], 0xFFFFFFFFu) << "the board's last block";
    f.image[8 * kBlockWords + kNext] = c.next;
    ServedFlash served(s, f.image);
    std::int32_t status = 0;
    const std::vector<std::uint32_t> own = signalCounts(5, &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::uint32_t> other = signalCounts(1, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(other.size(), 3u);
    EXPECT_EQ(signalCounts(5, &status), own) << "the index left the flash as it was";

    ASSERT_EQ(VTCFlightRecorderAccess::Instance().ClearFlightRecorder(L"board1", 5), 0);
    const std::vector<std::uint32_t> after = served.flash();
    EXPECT_EQ(after[0], vtflrec::kTagHead);
    EXPECT_EQ(f.block(after, OthersFlash::kAppl), f.block(f.image, OthersFlash::kAppl));
    EXPECT_EQ(f.block(after, OthersFlash::kFirst), f.block(f.image, OthersFlash::kFirst));
    EXPECT_EQ(f.block(after, OthersFlash::kFirst + 1), f.block(f.image, OthersFlash::kFirst + 1));
    for (std::uint32_t b = 1; b <= 8; ++b) EXPECT_EQ(after[b * kBlockWords], 0xFFFFFFFFu) << "erased: " << b;
    EXPECT_EQ(signalCounts(1, &status), other);
    EXPECT_EQ(status, 0) << "recorder 1 is kept";
    signalCounts(5, &status);
    EXPECT_EQ(status, vtflrec::kNoData);
  }
}

// A full recorder whose last block's next-block word names no block: the chain's length
// ends the walk, and both forms of the upload give the whole recording.
TEST(FlightRecorderUpload, ABadNextWordInTheLastBlockGivesTheSameAnswerByBothForms) {
  Scratch s("lastnext");
  const std::vector<std::uint32_t> board = recordedFlash(s.dir, "fill");
  ASSERT_FALSE(board.empty());
  ASSERT_EQ(board[4 * kBlockWords + 4], 4u) << "block 4 is the last of 4";
  ASSERT_NE(board[5 * kBlockWords - 1], 0xFFFFFFFFu) << "written to its end";
  std::vector<std::uint32_t> whole;
  {
    ServedFlash served(s, board);
    std::int32_t status = 0;
    whole = signalCounts(5, &status);
    ASSERT_EQ(status, 0);
  }
  for (const std::uint32_t next : {0x30000000u, blockAddress(2) + 4}) {
    SCOPED_TRACE(next);
    std::vector<std::uint32_t> image = board;
    image[4 * kBlockWords + kNext] = next;
    ServedFlash served(s, image);
    std::int32_t status = -1;
    EXPECT_EQ(signalCounts(5, &status), whole);
    EXPECT_EQ(status, 0);
    const fs::path bin = s.dir / "full.bin";
    ASSERT_EQ(VTCFlightRecorderAccess::Instance().UploadToBIN(L"board1", bin.wstring(), 5), 0);
    VTTStructFRAMeasurement m{};
    ASSERT_EQ(VTCFlightRecorderAccess::Instance().BINToStruct(bin.wstring(), &m), 0);
    std::vector<std::uint32_t> counts;
    for (std::uint32_t v = 0; v < m.signalCount; ++v) counts.push_back(m.signals[v].count);
    VTFreeFRAMeasurement(&m);
    EXPECT_EQ(counts, whole);
    fs::remove(bin);
  }
}

}  // namespace
