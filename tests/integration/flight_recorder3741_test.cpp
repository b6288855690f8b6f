// The unit's flight recorder read by the host: a VT3741 image starts through its board
// initialisation (the flash management's start-up on a flash file of its own), records three
// variables past the wrap of the 80 ns stamp's low word, and the host's flight-recorder
// access uploads the recording; after the unit boots again on the same flash, the upload
// gives the same measurement. A flash of the older recorder layout is left as it is.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <optional>
#include <thread>
#include <cstring>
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
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "recording_library.hpp"
#include "vtp32/vtp32.h"
#include "board_name.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFlash = 0x02000000u, kBlock = 0x40000u;
constexpr std::uint16_t kUnitType = 9;

struct Scratch {
  fs::path dir = fs::temp_directory_path() / ("zpr_fr3741_" + std::to_string(::getpid()));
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

// One run of the image on the flash file; its output.
std::string run(const Scratch& s, const fs::path& flash, const char* mode) {
  const fs::path log = s.dir / (std::string(mode) + ".log");
  const pid_t pid = childproc::spawn({ZPR_VT3741_FLREC_IMAGE, mode},
                                     {"ZPR_VT3741_FLASH=" + flash.string(), "ZPR_RUNTIME_DIR=" + s.dir.string()}, log);
  EXPECT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = childproc::slurp(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

struct Upload {
  void* lib = nullptr;
  Upload(const Scratch& s, const fs::path& flash) {
    EXPECT_EQ(VTCFlightRecorderAccess::Initialize(L"fr3741", L""), 0);
    lib = ::dlopen((s.dir / VTP32_LIBRARY_BUS).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    reinterpret_cast<PbahRecBoardType>(::dlsym(lib, "PbahRecSetBoardType"))(kUnitType);
    const std::vector<std::uint32_t> image = words(flash);
    reinterpret_cast<PbahRecBytes>(::dlsym(lib, "PbahRecSetBytes"))(kFlash, image.data(),
                                                                    static_cast<std::uint32_t>(image.size()), kBlock);
  }
  ~Upload() {
    VTCFlightRecorderAccess::Terminate();
    if (lib) ::dlclose(lib);
  }
};

TEST(FlightRecorder3741, TheUnitsRecordingUploadsWithItsTimesAlsoAfterABoot) {
  Scratch s;
  const fs::path flash = s.dir / "unit.img";
  const std::string recorded = run(s, flash, "record");
  EXPECT_NE(recorded.find("handle: 54 blocks, 54 free"), std::string::npos) << recorded;
  ASSERT_NE(recorded.find("done"), std::string::npos) << recorded;

  const wchar_t* names[] = {L"speed", L"torque", L"counter"};
  const std::uint32_t total = static_cast<std::uint32_t>(std::ceil((345.0 - 1.0) / 0.005));
  VTTStructFRAMeasurement first{};
  {
    Upload u(s, flash);
    ASSERT_NE(u.lib, nullptr);
    VTCFlightRecorderAccess& a = VTCFlightRecorderAccess::Instance();
    ASSERT_EQ(a.UploadToStruct(L"board1", &first, 5), 0);
  }
  ASSERT_EQ(first.signalCount, 3u);
  for (std::uint32_t v = 0; v < 3; ++v) {
    const VTTStructFRASignal& sg = first.signals[v];
    const VTTStructFRATimeVector& tv = first.timeVectors[v];
    EXPECT_EQ(std::wstring(sg.name), names[v]);
    ASSERT_EQ(sg.count, (total - v + 2) / 3) << v;
    for (std::uint32_t j = 0; j < sg.count; ++j) {
      const std::uint32_t n = 3 * j + v;
      const double expected = v == 0 ? static_cast<double>(std::bit_cast<float>(n)) : static_cast<double>(n);
      ASSERT_EQ(sg.values[j], expected) << v << " " << j;
      // Record times in 10.24 us units: 128 ticks of 80 ns, across the stamp's wrap too.
      if (j > 0) { ASSERT_NEAR(tv.values[j] - tv.values[j - 1], 0.015, 2 * 1.024e-5 + 1e-9) << v << " " << j; }
    }
    EXPECT_NEAR(tv.values[sg.count - 1] - tv.values[0], 0.015 * (sg.count - 1), 1e-4) << v;
  }

  const std::string booted = run(s, flash, "boot");
  EXPECT_NE(booted.find("handle: 54 blocks, 45 free, recorder head 0x2200000"), std::string::npos) << booted;
  VTTStructFRAMeasurement again{};
  {
    Upload u(s, flash);
    ASSERT_NE(u.lib, nullptr);
    ASSERT_EQ(VTCFlightRecorderAccess::Instance().UploadToStruct(L"board1", &again, 5), 0);
  }
  ASSERT_EQ(again.signalCount, 3u);
  for (std::uint32_t v = 0; v < 3; ++v) {
    ASSERT_EQ(again.signals[v].count, first.signals[v].count) << v;
    for (std::uint32_t j = 0; j < first.signals[v].count; ++j) {
      ASSERT_EQ(again.signals[v].values[j], first.signals[v].values[j]);
      ASSERT_EQ(again.timeVectors[v].values[j], first.timeVectors[v].values[j]);
    }
  }
  VTFreeFRAMeasurement(&first);
  VTFreeFRAMeasurement(&again);
}

// A host reset while a unit is open: the flash exit programs it and then serves the flash,
// and the host can still stop the board process; the upload has every value.
TEST(FlightRecorder3741, AfterAHostResetTheOpenUnitIsKeptAndTheHostCanStopTheUnit) {
  using namespace std::chrono_literals;
  Scratch s;
  const fs::path flash = s.dir / "reset.img", log = s.dir / "reset.log";
  const std::string name = zpr::test::boardName("fr");
  const pid_t pid = childproc::spawn({ZPR_VT3741_FLREC_IMAGE, "reset"},
                                     {"ZPR_VT3741_FLASH=" + flash.string(), "ZPR_RUNTIME_DIR=" + s.dir.string(),
                                      "ZPR_BOARD=" + name},
                                     log);
  ASSERT_GT(pid, 0);
  std::optional<zpr::BoardMemory> m;
  zpr::BoardDirectory dir(s.dir / "boards");
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    if (childproc::slurp(log).find("reset") == std::string::npos) continue;
    if (auto e = dir.find(name)) {
      m.emplace(zpr::BoardMemory::open(*e));
      break;
    }
  }
  ASSERT_TRUE(m) << childproc::slurp(log);
  EXPECT_NE(m->requestStop(30s), zpr::StopResult::TimedOut) << childproc::slurp(log);
  int status = 0;
  ASSERT_TRUE(childproc::waitEnd(pid, 30s, &status)) << "the unit did not end on the host's stop\n"
                                                      << childproc::slurp(log);
  m.reset();
  (void)dir.list();

  Upload u(s, flash);
  ASSERT_NE(u.lib, nullptr);
  VTTStructFRAMeasurement r{};
  ASSERT_EQ(VTCFlightRecorderAccess::Instance().UploadToStruct(L"board1", &r, 5), 0);
  ASSERT_EQ(r.signalCount, 1u);
  ASSERT_EQ(r.signals[0].count, 10u) << "the open unit was programmed by the flash exit";
  for (std::uint32_t j = 0; j < 10; ++j) EXPECT_EQ(r.signals[0].values[j], static_cast<double>(j));
  VTFreeFRAMeasurement(&r);
}

// A ring of four blocks that went round: the upload gives the newest records, in order and
// up to the last one written, the oldest block's worth recycled.
TEST(FlightRecorder3741, ARingThatWentRoundUploadsItsNewestRecords) {
  Scratch s;
  const fs::path flash = s.dir / "ring.img";
  ASSERT_NE(run(s, flash, "ring").find("done"), std::string::npos);
  Upload u(s, flash);
  ASSERT_NE(u.lib, nullptr);
  VTTStructFRAMeasurement m{};
  ASSERT_EQ(VTCFlightRecorderAccess::Instance().UploadToStruct(L"board1", &m, 5), 0);
  ASSERT_EQ(m.signalCount, 1u);
  const VTTStructFRASignal& sg = m.signals[0];
  const VTTStructFRATimeVector& tv = m.timeVectors[0];
  // The two blocks ahead of the writer are recycled: the one behind it and its own are kept.
  ASSERT_GT(sg.count, 32000u) << "a whole block before the writer's own";
  ASSERT_LT(sg.count, 200000u) << "the oldest recycled";
  EXPECT_EQ(sg.values[sg.count - 1], 199999.0) << "up to the last value";
  for (std::uint32_t j = 1; j < sg.count; ++j) {
    ASSERT_EQ(sg.values[j], sg.values[j - 1] + 1) << j;
    ASSERT_NEAR(tv.values[j] - tv.values[j - 1], 0.001, 2 * 1.024e-5 + 1e-9) << j;
  }
  VTFreeFRAMeasurement(&m);
}

// Two blocks whose erase marks are gone: the start-up cannot tell which erase to finish,
// and the unit ends with the flash management's report before its exit handler is in place.
TEST(FlightRecorder3741, AFlashTheStartUpCannotRepairEndsTheBoot) {
  Scratch s;
  const fs::path flash = s.dir / "torn.img";
  {
    std::vector<unsigned char> bytes(0x01000000u, 0xFF);
    for (std::size_t b = 0; b < bytes.size(); b += kBlock) std::memcpy(&bytes[b + 36], "vali", 4);
    std::memset(&bytes[0x200000 + 5 * kBlock + 36], 0xFF, 4);
    std::memset(&bytes[0x200000 + 9 * kBlock + 36], 0xFF, 4);
    std::ofstream(flash, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Revision 14 and later carry the newer devices, whose start-up finishes one erase only.
  const fs::path log = s.dir / "torn.log";
  const pid_t pid = childproc::spawn({ZPR_VT3741_FLREC_IMAGE, "boot"},
                                     {"ZPR_VT3741_FLASH=" + flash.string(), "ZPR_RUNTIME_DIR=" + s.dir.string(),
                                      "ZPR_VT3741=revision=20"},
                                     log);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = childproc::slurp(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("vtflash_handle_get: illegal flash erase information. Please clear flash!"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("handle:"), std::string::npos) << "the initialisation did not come back";
}

TEST(FlightRecorder3741, AnOlderRecorderLayoutIsKeptAndRefused) {
  Scratch s;
  const fs::path flash = s.dir / "old.img";
  const fs::path log = s.dir / "old.log";
  const pid_t pid = childproc::spawn({ZPR_VT3741_FLREC_IMAGE, "old"},
                                     {"ZPR_VT3741_FLASH=" + flash.string(), "ZPR_RUNTIME_DIR=" + s.dir.string()}, log);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string out = childproc::slurp(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("handle: 0 free"), std::string::npos) << out;
  EXPECT_NE(out.find("error 504: Flight recorder init: old flight rec. data struct. found. First clear flash"),
            std::string::npos)
      << out;
  const std::vector<std::uint32_t> image = words(flash);
  ASSERT_EQ(image.size() * 4, 0x01000000u);
  EXPECT_EQ(image[0x200000 / 4], 0x486C5263u) << "the older recorder's header is still there";
  EXPECT_EQ(image[0x240000 / 4], 0x12345678u) << "and its data";

  Upload u(s, flash);
  ASSERT_NE(u.lib, nullptr);
  VTTStructFRAMeasurement m{};
  EXPECT_EQ(VTCFlightRecorderAccess::Instance().UploadToStruct(L"board1", &m, 5), vtflrec::kNotSupported);
}

}  // namespace
