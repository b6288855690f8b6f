// Dynamic variables seen from the host: a board process lets a sequence create two of
// them; the host finds the list through the image's probe, reads each 1560-byte record
// from board memory with the host's reader, writes one value cell by the address the
// record gives, and the sequence reads the new value.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "board_process.hpp"
#include "dynvar_probe.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "zpr/dynvar_record.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class BoardProcess : public zpr::test::BoardProcess {
 public:
  explicit BoardProcess(const std::string& name)
      : zpr::test::BoardProcess(ZPR_DYNVAR_BOARD, {"ZPR_BOARD=" + name, "ZPR_CLOCK=stepped"}) {}
};

template <class F>
bool poll_until(F done, std::chrono::milliseconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class DynamicVariablesFromTheHost : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = fs::temp_directory_path() / ("zpr-it-dynvar-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(runtime_); }
  fs::path runtime_;
};

TEST_F(DynamicVariablesFromTheHost, RecordsAndValueCellsInBoardMemory) {
  // Memory objects are named machine-wide: a name of this process.
  const std::string name = zpr::test::boardName("dv");
  BoardProcess board(name);
  ASSERT_GT(board.pid(), 0);
  zpr::BoardDirectory dir;
  std::optional<zpr::BoardEntry> entry;
  ASSERT_TRUE(poll_until([&] { return bool(entry = dir.find(name)); }));
  zpr::BoardMemory mem = zpr::BoardMemory::open(*entry);
  uint32_t probe = 0;
  ASSERT_TRUE(poll_until([&] {
    probe = mem.ctlReady() ? mem.ctl().image_anchor : 0;
    return probe && mem.loadAcquire32(probe) == DVPROBE_MAGIC &&
           mem.loadAcquire32(probe + offsetof(dynvar_probe, state)) != DVPROBE_STARTING;
  }));
  ASSERT_EQ(mem.read32(probe + offsetof(dynvar_probe, state)), uint32_t(DVPROBE_READY));

  // The list: a pointer to an array of record pointers (the simulated board's pointers
  // are 8 bytes holding board addresses), ended by a null one.
  const uint32_t count = mem.read32(mem.read32(probe + offsetof(dynvar_probe, count_address)));
  ASSERT_EQ(count, 2u);
  const uint64_t array = mem.read64(mem.read32(probe + offsetof(dynvar_probe, list_address)));
  ASSERT_LT(array, uint64_t(1) << 32);
  EXPECT_EQ(mem.read64(uint32_t(array) + 8 * count), 0u);
  std::vector<zpr::DynamicVariableRecord> records;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t at = mem.read64(uint32_t(array) + 8 * i);
    ASSERT_LT(at, uint64_t(1) << 32);
    std::array<std::byte, zpr::kDynamicVariableRecordSize> bytes;
    mem.read(uint32_t(at), bytes);
    records.push_back(zpr::parseDynamicVariableRecord(bytes));
  }
  const char* names[] = {"speed", "gain"};
  for (uint32_t i = 0; i < count; ++i) {
    const auto& r = records[i];
    EXPECT_EQ(r.dataType, 4u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(r.name, names[i]);
    EXPECT_EQ(r.description, "");
    EXPECT_EQ(r.pathName, "ZPR Dynamic Variables");
    EXPECT_EQ(r.sequenceName, "ZPRSequence_5");
    EXPECT_TRUE(mem.contains(r.valueAddress, 8));
  }
  EXPECT_EQ(std::bit_cast<double>(mem.read64(records[0].valueAddress)), 1.5);
  EXPECT_EQ(std::bit_cast<double>(mem.read64(records[1].valueAddress)), 0.0);

  // The host writes the values; the sequence reads them.
  mem.write64(records[0].valueAddress, std::bit_cast<uint64_t>(42.25));
  mem.write64(records[1].valueAddress, std::bit_cast<uint64_t>(-0.5));
  mem.storeRelease32(probe + offsetof(dynvar_probe, request), 1);
  mem.ringDoorbell();
  ASSERT_TRUE(poll_until([&] { return mem.loadAcquire32(probe + offsetof(dynvar_probe, reply)) == 1; }));
  EXPECT_EQ(std::bit_cast<double>(mem.read64(probe + offsetof(dynvar_probe, values))), 42.25);
  EXPECT_EQ(std::bit_cast<double>(mem.read64(probe + offsetof(dynvar_probe, values) + 8)), -0.5);

  EXPECT_EQ(mem.requestStop(20s), zpr::StopResult::Acknowledged);
  int status = board.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
