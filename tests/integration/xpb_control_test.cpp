// The host's bus-control command across processes: a host process sends selectors 3 and 4
// through the board-access library to a launched board with a bus link board, and reads
// the interrupt print and the link board's state print from the board's message ring.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "board_process.hpp"
#include "hlib_internal.hpp"
#include "msg_ring_reader.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives the ring reader the read32 it calls, as an acquire load, so what the board wrote before
// releasing a word is visible once that word has been read. It holds a reference, so the
// BoardMemory must outlive it.
struct HostMemory {
  const zpr::BoardMemory& m;
  std::uint32_t read32(std::uint32_t address) const { return m.loadAcquire32(address); }
};

class BusControl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps runs at the same time in separate directories. The variables are set
    // here, before the test body starts the launcher or builds its BoardDirectory, which gets no
    // path of its own.
    runtime_ = fs::temp_directory_path() / ("zpr-xpbctl-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  }
  void TearDown() override {
    // Above zero only while a launcher is still to be reaped, as when an assertion ended the test
    // early. The guard matters because kill with 0 or -1 would signal a whole group of processes.
    if (launcher_ > 0) {
      kill(launcher_, SIGTERM);
      waitpid(launcher_, nullptr, 0);
    }
    fs::remove_all(runtime_);
  }

  // Bus-control command 35 with a selector and the acknowledge, as the library sends them.
  static void send(int index, uint32_t selector, uint32_t answer) {
    const hlib_binding* b = hlib_bound(HLIB_BUS);
    const auto app = static_cast<uint32_t>(b->host_app_index);
    // A failed ASSERT returns from send alone, here with nothing locked yet. The later checks are
    // EXPECTs so that a failure still reaches both unlocks, which run in the reverse order of the
    // locks.
    ASSERT_EQ(LockHLIB4Mutex(), 0);
    EXPECT_EQ(hlib_get_anchors(index, HLIB_BUS), 0);
    b->lock_board(b->host_app_index, static_cast<uint32_t>(index));
    hlib_append_command({35, 0, selector, 0, answer, 0});
    hlib_append_command({2, 0, app, 0, 0, 0});
    EXPECT_EQ(hlib_flush_commands(index, HLIB_BUS), 0);
    b->unlock_board(b->host_app_index, static_cast<uint32_t>(index));
    UnLockHLIB4Mutex();
  }

  fs::path runtime_;
  pid_t launcher_ = 0;
};

// Reads the ring until a message with `text` has come (or time is up); every text read.
bool read_until(ktest::MessageRingReader<HostMemory>& r, std::vector<std::string>& seen, const std::string& text) {
  // Gives up after 1000 passes of 10 ms, so 10 s at the least. The whole list is searched each
  // time, so a line that an earlier call already collected is found without waiting.
  for (int i = 0; i < 1000; ++i) {
    for (const auto& m : r.poll()) seen.push_back(m.text);
    for (const auto& s : seen)
      if (s == text) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool has_prefix(const std::vector<std::string>& seen, const std::string& prefix) {
  for (const auto& s : seen)
    if (s.rfind(prefix, 0) == 0) return true;
  return false;
}

TEST_F(BusControl, SelectorsThreeAndFourPrintIntoTheMessageRing) {
  const std::string name = zpr::test::boardName("xc");
  launcher_ =
      zpr::test::spawn_board(ZPR_BOARD_LAUNCHER, {}, {"-b", name, "-s", "9=VT583", "--", ZPR_XPB_CONTROL_BOARD});
  ASSERT_GT(launcher_, 0);
  zpr::BoardDirectory dir;
  std::optional<zpr::BoardEntry> entry;
  for (int i = 0; i < 1000 && !entry; ++i) {
    entry = dir.find(name);
    if (!entry) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(entry);
  zpr::BoardMemory mem = zpr::BoardMemory::open(*entry);
  // The order counts: the control block must be ready before its anchor is read, and the anchor
  // set before it is followed. The board fills the second word before it releases the magic, so
  // seeing the magic makes that word valid.
  for (int i = 0; i < 1000 && !(mem.ctlReady() && mem.ctl().image_anchor &&
                                mem.loadAcquire32(mem.ctl().image_anchor) == 0x4C544358u);
       ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(mem.loadAcquire32(mem.ctl().image_anchor), 0x4C544358u);
  // Slot 9 gives 0x08000000 + 0x04800000 = 0x0C800000.
  EXPECT_EQ(mem.read32(mem.ctl().image_anchor + 4), 0x08000000u + 9 * 0x800000u) << "the link board in the base table";

  HostMemory host{mem};
  ktest::MessageRingReader<HostMemory> ring(host);
  for (int i = 0; i < 500 && !ring.attach(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(ring.ring_address(), 0u);
  std::vector<std::string> seen;
  for (const auto& m : ring.poll()) seen.push_back(m.text);  // the start-up's messages

  ASSERT_EQ(load_hlib("zprxpbctl", HLIB_BUS), 0);
  const hlib_binding* b = hlib_bound(HLIB_BUS);
  uint32_t index = 0;
  ASSERT_EQ(b->board_by_name(b->host_app_index, name.c_str(), &index), 0);

  seen.clear();
  send(static_cast<int>(index), 3, 0);
  EXPECT_TRUE(read_until(ring, seen, "XPBINT information"));
  EXPECT_TRUE(read_until(ring, seen, "Default INT line user mask:  0x00"));

  // Selector 3's heading has been read by now, so after this clear a second one could only come
  // from another print.
  seen.clear();
  send(static_cast<int>(index), 4, 0);
  EXPECT_TRUE(read_until(ring, seen, "State of VT583 board at XPB offset 0x90:"));
  EXPECT_TRUE(has_prefix(seen, "  Board Revision:")) << seen.size();
  EXPECT_FALSE(has_prefix(seen, "XPBINT information")) << "selector 4 prints the link boards only";
  unload_hlib(HLIB_BUS);

  EXPECT_EQ(mem.requestStop(20s), zpr::StopResult::Acknowledged);
  int status = -1;
  waitpid(launcher_, &status, 0);
  // The launcher is reaped, so TearDown must not signal an id the system may have given to another
  // process.
  launcher_ = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
