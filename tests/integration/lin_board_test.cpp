// The LIN road end to end: a board process with a VT6450 in slot 5 whose firmware masters
// a LIN bus of two slave nodes at 19200 baud, written here as a bus description; the
// image runs the LIN layer over the board's LIN driver and reports what it receives in
// its message ring, which this host process reads. The firmware's trace (named in the
// board's directory entry) shows every board time the layer sent it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ProcessorBoardAccessHelper/VTCVCMReader.hpp"
#include "board_process.hpp"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Frame {
  const char* node;
  const char* kind;
  const char* data;   // as the image prints it
  int pid, checksum;  // worked out by hand: parity bits, enhanced checksum
};

// Two slave nodes: A answers 0x10 and 0x11, B answers 0x20, stays silent on 0x21 and
// answers 0x22 with a wrong checksum.
const std::map<int, Frame> kFrames = {
    {0x10, {"nodeA", "ok", " 01 02 03 04", 0x50, 0xA5}},
    {0x11, {"nodeA", "ok", " AA BB", 0x11, 0x88}},
    {0x20, {"nodeB", "ok", " 11 22 33 44 55 66 77 88", 0x20, 0x79}},
    {0x21, {"nodeB", "none", "", 0, 0}},
    {0x22, {"nodeB", "badsum", " 5A", 0, 0}},
};

constexpr double kOffset = 5.0;  // s: the board time the image sets, ahead of its own

std::string description() {
  std::ostringstream d;
  d << "# written by the test\nchannel 0 baud 19200 slot_us 10000\n";
  for (const auto& [id, f] : kFrames) {
    d << "frame 0 0x" << std::hex << id << std::dec << " " << f.node << " " << f.kind;
    std::istringstream bytes(f.data);
    std::string b;
    while (bytes >> b) d << " " << b;
    d << "\n";
  }
  d << "schedule 0";
  for (const auto& [id, f] : kFrames) d << " 0x" << std::hex << id;
  d << "\n";
  return d.str();
}

bool has(const std::vector<zpr::BoardMessage>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.text == text) return true;
  return false;
}

TEST(LinRoad, FramesErrorsMemoryAndTimeReachTheirPlaces) {
  const std::string board = zpr::test::boardName("ln");
  const fs::path runtime = fs::temp_directory_path() / ("zpr-lin-" + std::to_string(getpid()));
  fs::create_directories(runtime);
  setenv("ZPR_RUNTIME_DIR", runtime.c_str(), 1);
  const fs::path bus = runtime / "bus.txt", trace = runtime / "lin.trace";
  std::ofstream(bus) << description();
  // Whatever happens below: the board's memory object and the files go (after the process).
  const zpr::test::BoardLeftovers cleanup{"/zpr." + board, runtime};

  zpr::test::BoardProcess process(ZPR_LIN_BOARD_IMAGE,
                                  {"ZPR_BOARD=" + board, "ZPR_CLOCK=stepped", "ZPR_LIN_BUS=" + bus.string(),
                                   "ZPR_LIN_TRACE=" + trace.string(), "ZPR_LIN_OFFSET=" + std::to_string(kOffset)});
  ASSERT_GT(process.pid(), 0);
  zpr::BoardDirectory dir;
  std::optional<zpr::BoardEntry> entry;
  for (int i = 0; i < 1000 && !entry; ++i) {
    entry = dir.find(board);
    if (!entry) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(entry);
  zpr::BoardMemory memory = zpr::BoardMemory::open(*entry);

  std::vector<std::string> expected = {"LIN mem write 256: 0", "LIN mem write 257: 122", "LIN mem read 256: 0 same 1"};
  for (const auto& [id, f] : kFrames) {
    char line[128];
    if (std::string(f.kind) == "ok")
      std::snprintf(line, sizeof line, "LIN rx ch 0 id 0x%02X pid 0x%02X len %zu data%s sum 0x%02X", id, f.pid,
                    std::strlen(f.data) / 3, f.data, f.checksum);
    else
      std::snprintf(line, sizeof line, "LIN error ch 0 id 0x%02X code %d", id, std::string(f.kind) == "none" ? 1 : 2);
    expected.push_back(line);
  }
  std::vector<zpr::BoardMessage> messages;
  auto all_there = [&] {
    for (const auto& e : expected)
      if (!has(messages, e)) return false;
    return true;
  };
  for (int i = 0; i < 3000 && !all_there(); ++i) {
    std::this_thread::sleep_for(10ms);
    messages = zpr::boardMessages(memory);
  }
  for (const auto& e : expected) EXPECT_TRUE(has(messages, e)) << e;
  for (const auto& m : messages) EXPECT_NE(m.messageClass, 3) << zpr::describe(m);  // nothing went wrong on the way

  // The firmware record, as a host tool reads it: the scan's entry of the board at its base
  // and that entry's firmware child with five words.
  {
    void* lib = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr);
    VTCHlibWrapper wrapper;
    wrapper.SetDllHandle(lib);
    std::uint32_t index = 0;
    std::int32_t word = 0;
    ASSERT_EQ(wrapper.RegisterHostApp(&index, L"linvcm", &word), 0);
    VTCVCMReader vcm;
    vcm.Initialize(&wrapper, 1);
    vcm.SetBoard(std::wstring(board.begin(), board.end()));
    ASSERT_EQ(vcm.ReadModules(1), 0);
    constexpr std::uint32_t kBase = 0x08000000u | 5u << 23;
    std::int32_t fw = -1;
    for (std::int32_t h = 0; h < vcm.GetModuleCount(); ++h) {
      const _tVCMModule* m = vcm.GetModule(h);
      if (m->lId != 16414 || m->ulUserWord != kBase) continue;
      for (std::int32_t c = vcm.GetSubModuleHandle(h); c >= 0; c = vcm.GetNextModuleHandle(c))
        if (vcm.GetModule(c)->lId == 13060) fw = c;
    }
    ASSERT_GE(fw, 0);
    const std::uint32_t* data = vcm.GetAdditionalModuleMemory(fw);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(data, data + 5),
              (std::vector<std::uint32_t>{1u, kBase, 4u, 0x0106000Fu, 0u}));  // version 0x0B11 & 1, 4 burns
    wrapper.UnregisterHostApp(&index);
    dlclose(lib);
  }

  // The trace file is the one the directory entry names.
  std::ifstream entry_file(runtime / "boards" / board);
  std::string text((std::istreambuf_iterator<char>(entry_file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("lin_trace5=" + trace.string() + "\n"), std::string::npos) << text;

  // Let the firmware ask for the time a few times (every 100 ms of board time), then stop.
  std::string log;
  for (int i = 0; i < 3000; ++i) {
    std::ifstream t(trace);
    log.assign((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    size_t times = 0;
    for (size_t at = log.find("time "); at != std::string::npos; at = log.find("time ", at + 1)) ++times;
    if (times >= 4) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(memory.requestStop(20s), zpr::StopResult::Acknowledged);
  const int status = process.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::istringstream lines(log);
  std::string line;
  int times = 0, frames = 0;
  while (std::getline(lines, line)) {
    unsigned long long given = 0, own = 0;
    if (std::sscanf(line.c_str(), "time %llu %llu", &given, &own) == 2) {
      ++times;
      const long long off = static_cast<long long>(given) - static_cast<long long>(own);
      EXPECT_LE(std::llabs(off - static_cast<long long>(kOffset * 1e6)), 1) << line;
    } else if (line.rfind("frame ", 0) == 0) {
      ++frames;
    }
  }
  EXPECT_GE(times, 4) << log;
  EXPECT_GE(frames, 4) << log;
}

}  // namespace
