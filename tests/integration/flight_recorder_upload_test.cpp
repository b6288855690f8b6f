// The host's flight-recorder access on a flash the VT3615 recorder image wrote in its own
// process: the file served to the access object by the recording library, uploaded into a
// structure and into a BIN file, the two measurements compared, and the recorder erased.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  fs::path dir = fs::temp_directory_path() / ("zpr_frup_" + std::to_string(::getpid()));
  Scratch() {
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

TEST(FlightRecorderUpload, TheImagesRecordingThroughStructureAndBinFile) {
  Scratch s;
  const fs::path flash = s.dir / "board.img";
  const pid_t pid =
      childproc::spawn({ZPR_VT3615_FLREC_IMAGE, "record"},
                       {"ZPR_VT3615_FLASH=" + flash.string(), "ZPR_VT3615_FLREC_QUIT=1"}, s.dir / "image.log");
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << childproc::slurp(s.dir / "image.log");
  const std::vector<std::uint32_t> image = words(flash);
  ASSERT_EQ(image.size() * 4 % kBlock, 0u);

  ASSERT_EQ(VTCFlightRecorderAccess::Initialize(L"frup", L""), 0);
  void* lib = ::dlopen((s.dir / VTP32_LIBRARY_BUS).c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto hook = [&](const char* name) { return ::dlsym(lib, name); };
  reinterpret_cast<PbahRecBoardType>(hook("PbahRecSetBoardType"))(10);
  std::vector<std::uint32_t> section(0x100 / 4, 0);
  section[0] = 10;  // the image has ended: idle
  section[0xAC / 4] = static_cast<std::uint32_t>(image.size() * 4);
  section[0xB0 / 4] = kBlock;
  auto bytes = reinterpret_cast<PbahRecBytes>(hook("PbahRecSetBytes"));
  bytes(0x07FF0000u, section.data(), static_cast<std::uint32_t>(section.size()), 0);
  bytes(kBase, image.data(), static_cast<std::uint32_t>(image.size()), kBlock);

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
  VTCFlightRecorderAccess::Terminate();
  ::dlclose(lib);
}

}  // namespace
