// Host command 33 across processes: a host process sends it through the board-access
// library into the master-command queue of a board process whose FlexRay module has a
// scripted controller, and reads the 36-byte time record the board wrote back.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "VTZephrunAP/hlib.hpp"
#include "board_process.hpp"
#include "flexray_probe.h"
#include "hlib_internal.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same string goes to the board process as ZPR_BOARD, finds its directory entry, selects the
// library's board index and names the shared memory unlinked at teardown, so these uses must stay
// in step.
const std::string kBoard = zpr::test::boardName("fx");

// The host's view of the record: the same 36 bytes, laid out as the board writes them.
struct TimeRecord {
  // The fields end at byte 36, but the double can give the struct 8-byte alignment and so a size
  // of 40. Copies and compares therefore use 36, not sizeof.
  int32_t valid, synchronised;
  uint32_t ts_high, ts_low;
  double macrotick_length;
  uint32_t cycle_counter, macrotick, macroticks_per_cycle;
};

// One board process serves the whole suite, so probe values set by one test are still there in the
// next. Each test sets the inputs its result depends on.
class Command33 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-fr33-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    board_ = new zpr::test::BoardProcess(ZPR_FLEXRAY_BOARD_IMAGE, {"ZPR_BOARD=" + kBoard});
    ASSERT_GT(board_->pid(), 0);
    zpr::BoardDirectory dir;
    std::optional<zpr::BoardEntry> entry;
    for (int i = 0; i < 1000 && !entry; ++i) {
      entry = dir.find(kBoard);
      if (!entry) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entry);
    mem_ = new zpr::BoardMemory(zpr::BoardMemory::open(*entry));
    // The board fills in the result address, the time pairs and the tick rate before its release
    // store of the magic, so an acquire load that sees the magic also sees those fields.
    for (int i = 0; i < 1000 && !(mem_->ctlReady() && mem_->ctl().image_anchor &&
                                  mem_->loadAcquire32(mem_->ctl().image_anchor) == FRPROBE_MAGIC);
         ++i)
      std::this_thread::sleep_for(10ms);
    probe_ = mem_->ctl().image_anchor;
    // The wait above also ends after 1000 tries of 10 ms, about 10 s; this check tells a ready
    // board from a timeout.
    ASSERT_EQ(mem_->read32(probe_), FRPROBE_MAGIC);
    ASSERT_EQ(load_hlib("zprfr33", HLIB_BUS), 0);
    const hlib_binding* b = hlib_bound(HLIB_BUS);
    uint32_t index = 0;
    ASSERT_EQ(b->board_by_name(b->host_app_index, kBoard.c_str(), &index), 0);
    index_ = static_cast<int>(index);
  }
  static void TearDownTestSuite() {
    // The stop request has to come before the wait, because the board's loop ends only on that
    // request. The null checks cover a setup that failed part way.
    unload_hlib(HLIB_BUS);
    if (mem_) {
      EXPECT_EQ(mem_->requestStop(20s), zpr::StopResult::Acknowledged);
      delete mem_;
      mem_ = nullptr;
    }
    if (board_) {
      const int status = board_->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      delete board_;
      board_ = nullptr;
    }
    shm_unlink(("/zpr." + kBoard).c_str());  // gone already unless the board was killed
    fs::remove_all(runtime_);
  }

  static uint32_t field(size_t offset) { return mem_->read32(probe_ + static_cast<uint32_t>(offset)); }
  // The release store pairs with the acquire loads through which the board reads source,
  // protstatus, cycle and macrotick.
  static void set(size_t offset, uint32_t v) { mem_->storeRelease32(probe_ + static_cast<uint32_t>(offset), v); }

  // Command 33 and the acknowledge, as the library sends a command list; the record back.
  static TimeRecord ask() {
    const uint32_t result = field(offsetof(frprobe_record, result));
    // Fills all nine words with a non-zero pattern, so zeros read back later must have been
    // written by the board.
    for (uint32_t i = 0; i < 9; ++i) mem_->write32(result + 4 * i, 0xEEEEEEEEu);
    const hlib_binding* b = hlib_bound(HLIB_BUS);
    const auto app = static_cast<uint32_t>(b->host_app_index);
    EXPECT_EQ(LockHLIB4Mutex(), 0);
    EXPECT_EQ(hlib_get_anchors(index_, HLIB_BUS), 0);
    b->lock_board(b->host_app_index, static_cast<uint32_t>(index_));
    hlib_append_command({33, 0, 0, 0, result, 0});
    hlib_append_command({2, 0, app, 0, 0, 0});
    const int status = hlib_flush_commands(index_, HLIB_BUS);
    b->unlock_board(b->host_app_index, static_cast<uint32_t>(index_));
    UnLockHLIB4Mutex();
    EXPECT_EQ(status, 0);
    uint32_t words[9];
    EXPECT_EQ(hlib_read_board(index_, HLIB_BUS, result, 9, words), 0);
    TimeRecord r;
    static_assert(sizeof r >= 36);
    std::memcpy(&r, words, 36);
    return r;
  }

  // A board time stamp as one tick count.
  static uint64_t ticks(uint32_t macro, uint32_t micro) {
    // A rate of 0xFFFFFFFF is taken as 2^32 ticks per macro, where micro uses its full 32 bits:
    // {7, 0x1000} becomes 7 * 2^32 + 4096.
    const uint32_t per = field(offsetof(frprobe_record, ticks_per_macro));
    const uint64_t unit = per == 0xFFFFFFFFu ? (uint64_t{1} << 32) : per;
    return uint64_t{macro} * unit + micro;
  }

  static inline fs::path runtime_;
  static inline zpr::test::BoardProcess* board_ = nullptr;
  static inline zpr::BoardMemory* mem_ = nullptr;
  static inline uint32_t probe_ = 0;
  static inline int index_ = -1;
};

TEST_F(Command33, WithoutATimeSourceTheRecordIsAllZero) {
  set(offsetof(frprobe_record, source), 0);
  set(offsetof(frprobe_record, protstatus), 2);
  // The protocol status is the one the synchronised case uses, so only the absent source can
  // account for the zeros.
  const TimeRecord r = ask();
  const TimeRecord zero{};
  EXPECT_EQ(std::memcmp(&r, &zero, 36), 0);
}

TEST_F(Command33, AnUnsynchronisedSourceIsValidWithNothingElse) {
  set(offsetof(frprobe_record, source), 1);
  set(offsetof(frprobe_record, protstatus), 1);
  set(offsetof(frprobe_record, cycle), 12);
  set(offsetof(frprobe_record, macrotick), 345);
  // Cycle 12 and macrotick 345 are non-zero on purpose: if they reached the record, the combined
  // check below would fail.
  const TimeRecord r = ask();
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.synchronised, 0);
  EXPECT_EQ(r.ts_high | r.ts_low | r.cycle_counter | r.macrotick | r.macroticks_per_cycle, 0u);
  EXPECT_EQ(r.macrotick_length, 0.0);
}

TEST_F(Command33, ASynchronisedSourceGivesTheStampInTheHostServicesTimeBase) {
  set(offsetof(frprobe_record, source), 1);
  set(offsetof(frprobe_record, protstatus), 2);
  set(offsetof(frprobe_record, cycle), 41);
  set(offsetof(frprobe_record, macrotick), 4321);
  const TimeRecord r = ask();
  EXPECT_EQ(r.valid, 1);
  EXPECT_EQ(r.synchronised, 1);
  EXPECT_EQ(r.cycle_counter, 41u);
  EXPECT_EQ(r.macrotick, 4321u);
  // Exact equality is intended: the board image sets up its cluster with this same 1e-6 and with
  // 5000 macroticks.
  EXPECT_EQ(r.macrotick_length, 1e-6);
  EXPECT_EQ(r.macroticks_per_cycle, 5000u);
  // soft + (now - hard), now between the image's stamp before the command and the one the
  // global time read took after it.
  const uint64_t soft = ticks(field(offsetof(frprobe_record, soft_macro)), field(offsetof(frprobe_record, soft_micro)));
  const uint64_t hard = ticks(field(offsetof(frprobe_record, hard_macro)), field(offsetof(frprobe_record, hard_micro)));
  // The global time read copies the loop stamp into the probe beside its own, so both bounds come
  // from the pass that served this command.
  const uint64_t before =
      ticks(field(offsetof(frprobe_record, loop_macro)), field(offsetof(frprobe_record, loop_micro)));
  const uint64_t after =
      ticks(field(offsetof(frprobe_record, read_macro)), field(offsetof(frprobe_record, read_micro)));
  const uint64_t got = ticks(r.ts_high, r.ts_low);
  ASSERT_GE(after, before);
  // With soft 100, hard 1000, before 5000 and after 5200, the stamp must lie from 4100 to 4300.
  // The hard stamp is taken before the board's loop starts, so the unsigned differences do not
  // wrap.
  EXPECT_GE(got, soft + (before - hard));
  EXPECT_LE(got, soft + (after - hard));
}

}  // namespace
