// The command generator on a fake board whose queue no server works off: what it writes into
// the ring, what it refuses, and how its acknowledge wait ends.
#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessorBoardAccessHelper/VTCCmdGen.hpp"
#include "fake_board.hpp"
#include "recording_library.hpp"
#include "vtp32/vtp32.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kCfg = 0x07FF0000;
// The anchors are the words at kCfg + 0x26C and kCfg + 0x270, addressed 0x20000000 higher. The
// fixture writes them at the lower addresses, and the generator must find the queue and the
// acknowledge words through them.
constexpr std::uint32_t kQueueAnchor = 0x27FF026C, kAckAnchor = 0x27FF0270;
constexpr std::uint32_t kQueue = 0x00900000, kAck = 0x00910000;

// The library and the runtime directory are shared by the suite, while board, wrapper and
// generator are new for each test. Time is simulated: it moves only when a poll moves it, so no
// test really waits.
class CmdGen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "pbah-cmdgen.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    dir_ = ::mkdtemp(pattern.data());
    ::setenv("ZPR_RUNTIME_DIR", dir_.c_str(), 1);
    lib_ = ::dlopen((std::string(ZPR_HLIB_DIR) + "/" + VTP32_LIBRARY_BUS).c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr);
  }
  static void TearDownTestSuite() {
    ::dlclose(lib_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The order matters: the board is published before it is looked up by name, the wrapper has its
  // library before the first call, and the ring header is laid before a command is sent. The board
  // is left locked, as the sending tests expect.
  void SetUp() override {
    board_.publish(dir_ / "boards");
    wrapper_.SetDllHandle(lib_);
    std::uint32_t index = 0;
    std::int32_t word = 0;
    ASSERT_EQ(wrapper_.RegisterHostApp(&index, L"cmdgen", &word), 0);
    const std::string name = board_.name();
    ASSERT_EQ(wrapper_.GetBoardIndex(std::wstring(name.begin(), name.end()), &b_), 0);
    word32(kCfg + 0x26C) = kQueue;
    word32(kCfg + 0x270) = kAck;
    setHeader(64, 0, 0);
    ASSERT_EQ(gen_.Initialize(kQueueAnchor, kAckAnchor, &wrapper_), 0);
    // polls_ counts the waits between looks at the acknowledge word. At poll number jumpAt_ the
    // clock leaps far beyond the time-out; until then it stands still.
    gen_.SetWaitClock([this] { return now_; },
                      [this] {
                        if (++polls_ == jumpAt_) now_ += 100000;
                      });
    ASSERT_EQ(wrapper_.LockBoard(b_), 0);
  }
  void TearDown() override {
    while (wrapper_.m_lLockCount.load() > 0) wrapper_.UnlockBoard(b_);
    std::uint32_t index = 0;
    wrapper_.UnregisterHostApp(&index);
  }
  std::uint32_t& word32(std::uint32_t address) const { return board_.physWord(address); }
  // Three words lead the queue: the number of slots, the read index and the write index.
  void setHeader(std::uint32_t c, std::uint32_t r, std::uint32_t w) const {
    word32(kQueue) = c;
    word32(kQueue + 4) = r;
    word32(kQueue + 8) = w;
  }
  // Slots follow the 12-byte header, six words each. Word 0 is the command code, word 2 the first
  // argument and word 4 the third, so the i of addWrites is found in word 4.
  std::uint32_t slotWord(std::uint32_t slot, std::uint32_t word) const {
    return word32(kQueue + 12 + slot * 24 + word * 4);
  }
  void addWrites(std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) gen_.AddCommand(7, 0x00920000 + 4 * i, 0, i, 0);
  }
  void addAck() { gen_.AddCommand(2, wrapper_.GetHostAppIndex(), 0, 0, 0, 0); }

  static inline fs::path dir_;
  static inline void* lib_ = nullptr;
  // A name of its own per test: the stand-in keeps a board's mapping while its process lives.
  static std::string nextName() {
    static int n = 0;
    return "cmd" + std::to_string(++n);
  }
  zpr::test::FakeBoard board_{nextName()};
  VTCHlibWrapper wrapper_;
  VTCCmdGen gen_;
  std::uint32_t b_ = 0;
  std::int64_t now_ = 1000;
  // With 1 the time runs out at the first poll. With 0 it would never do so, because polls_ is
  // incremented before the comparison.
  std::uint64_t polls_ = 0, jumpAt_ = 1;
};

TEST_F(CmdGen, AnEmptyRingTakes62CommandsAndTheAcknowledgeInOnePiece) {
  // 62 commands and the acknowledge fill 63 of 64 slots. One slot stays free, since equal read and
  // write indices mean an empty ring.
  addWrites(62);
  addAck();
  std::int32_t result = 77;
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kAckTimeout);  // nobody answers
  EXPECT_EQ(word32(kQueue + 8), 63u);
  EXPECT_EQ(slotWord(0, 0), 7u);
  EXPECT_EQ(slotWord(61, 4), 61u);
  EXPECT_EQ(slotWord(62, 0), 2u);
  EXPECT_EQ(slotWord(62, 2), wrapper_.GetHostAppIndex());
  EXPECT_EQ(gen_.GetCommandCount(), 0);
  // A wait that times out leaves the caller's result as it was; 77 is there to show it.
  EXPECT_EQ(result, 77);
}

TEST_F(CmdGen, ABatchWrapsAtTheEndOfTheRing) {
  // Five commands from slot 60 take slots 60 to 63 and then slot 0, so the write index ends at (60
  // + 5) % 64 = 1.
  setHeader(64, 10, 60);
  addWrites(4);
  addAck();
  std::int32_t result = 0;
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kAckTimeout);
  EXPECT_EQ(word32(kQueue + 8), 1u);
  EXPECT_EQ(slotWord(63, 4), 3u);
  EXPECT_EQ(slotWord(0, 0), 2u);
}

TEST_F(CmdGen, RingsWithoutRoomOrOutOfRangeAreRefusedUntouched) {
  const struct {
    std::uint32_t c, r, w;
    std::int32_t status;
  } cases[] = {{64, 5, 4, VTCCmdGen::kQueueFull}, {64, 3, 1, VTCCmdGen::kQueueFull}, {64, 64, 0, VTCCmdGen::kNoQueue},
               {64, 0, 64, VTCCmdGen::kNoQueue},  {64, 70, 80, VTCCmdGen::kNoQueue}, {0, 0, 0, VTCCmdGen::kNoQueue}};
  for (const auto& c : cases) {
    setHeader(c.c, c.r, c.w);
    addWrites(1);
    addAck();
    std::int32_t result = 0;
    EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), c.status) << c.r << " " << c.w;
    EXPECT_EQ(word32(kQueue + 8), c.w);
    EXPECT_EQ(slotWord(0, 0), 0u);
    // A refused batch is dropped from the list, so each round of the loop starts again with just
    // its own two commands.
    EXPECT_EQ(gen_.GetCommandCount(), 0);
  }
  word32(kCfg + 0x26C) = 0;
  addAck();
  std::int32_t result = 0;
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kNoQueue);
}

TEST_F(CmdGen, TheAcknowledgeWaitEndsOnlyAfterBothBounds) {
  // Time runs out at once: still 2500 polls.
  addAck();
  std::int32_t result = 0;
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kAckTimeout);
  EXPECT_EQ(polls_, 2501u);
  // Polls pile up while the clock stands: the time-out plus a second must pass too.
  setHeader(64, 0, 0);
  // The counter runs on across waits, so it starts again here for the clock to jump at the 5000th
  // poll of this wait.
  polls_ = 0;
  jumpAt_ = 5000;
  // A negative time-out is raised to 10.
  gen_.SetTimeout(-5);
  EXPECT_EQ(gen_.GetTimeout(), 10);
  addAck();
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kAckTimeout);
  EXPECT_EQ(polls_, 5000u);
  EXPECT_EQ(wrapper_.m_lLockCount.load(), 1);  // the caller's lock, given back between polls only
}

TEST_F(CmdGen, AnAnswerIsTakenAndTheWordCleared) {
  addAck();
  const std::uint32_t mine = kAck + 4 * wrapper_.GetHostAppIndex();
  jumpAt_ = 0;
  // This clock never moves, so only the answer, written at the third poll, can end the wait.
  gen_.SetWaitClock([this] { return now_; },
                    [&] {
                      if (++polls_ == 3) word32(mine) = 0xFFFB0000u | wrapper_.GetHostAppIndex();
                    });
  std::int32_t result = 0;
  ASSERT_EQ(gen_.SendAndWaitAck(b_, &result), 0);
  // The upper half of the word is the result as a signed 16-bit number: 0xFFFB is -5. The lower
  // half carries the host's index.
  EXPECT_EQ(result, -5);
  EXPECT_EQ(word32(mine), 0u);
  EXPECT_EQ(polls_, 3u);
}

TEST_F(CmdGen, AFailedRelockEndsTheWait) {
  addAck();
  auto hold = reinterpret_cast<std::int32_t (*)(std::uint32_t, const char*, std::int32_t*)>(
      ::dlsym(lib_, "Vtp32FaultHoldLock"));
  std::int32_t intruder = 0;
  // The board is unlocked between polls, which is when the second host can take the lock and make
  // the generator's next lock fail.
  gen_.SetWaitClock([this] { return now_; }, [&] { hold(b_, "intruder", &intruder); });
  std::int32_t result = 0;
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kLibraryError + VTP32_BOARD_IS_LOCKED);
  auto unregister = reinterpret_cast<Vtp32UnregisterFn>(
      reinterpret_cast<Vtp32GetProcAddressFn>(::dlsym(lib_, VTP32_ENTRY_NAME))(VTP32_ORD_UNREGISTER));
  // The library stays loaded for the whole suite, so the second host is unregistered here.
  unregister(&intruder);
}

TEST_F(CmdGen, StatusesBeforeTheBoardIsTouched) {
  std::int32_t result = 0;
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), 0);  // nothing pending
  board_.ctl().state = ZPR_SIM_STOPPED;
  addAck();
  EXPECT_EQ(gen_.SendAndWaitAck(b_, &result), VTCCmdGen::kNotRunning);
  board_.ctl().state = ZPR_SIM_RUNNING;
  // Nothing is added before this call: the command refused with kNotRunning is still pending, as
  // an empty list would give 0.
  EXPECT_EQ(gen_.SendAndWaitAck(80, &result), VTCCmdGen::kLibraryError + VTP32_INVALID_BOARD_INDEX);

  VTCCmdGen unset;
  unset.AddCommand(2, 1, 0, 0, 0);
  EXPECT_EQ(unset.SendAndWaitAck(b_, &result), VTCCmdGen::kNotInitialized);
  EXPECT_EQ(unset.GetCommandCount(), 0);
  EXPECT_EQ(unset.Initialize(0u, kAckAnchor, &wrapper_), VTCCmdGen::kNotInitialized);
  EXPECT_EQ(unset.ServicesAvailable(), 0);
  EXPECT_EQ(gen_.ServicesAvailable(), 1);

  VTCHlibWrapper high;
  high.InitWrapper(50, lib_);
  VTCCmdGen highGen;
  ASSERT_EQ(highGen.Initialize(kQueueAnchor, kAckAnchor, &high), 0);
  highGen.AddCommand(2, 50, 0, 0, 0);
  // InitWrapper sets index 50 without registering. The refusal is the bare kLibraryError, with no
  // library status added to it.
  EXPECT_EQ(highGen.SendAndWaitAck(b_, &result), VTCCmdGen::kLibraryError);

  // Copies keep their own list; processor id -1 takes the default.
  gen_.ClearCommands();
  gen_.SetDefaultProcID(3);
  gen_.AddCommand(7, 1, 2, 3, 4);
  VTCCmdGen copy(gen_);
  copy.AddCommand(7, 1, 2, 3, 4, 5);
  EXPECT_EQ(gen_.GetCommandCount(), 1);
  EXPECT_EQ(copy.GetCommandCount(), 2);
}

TEST(CmdGenRecording, NoCommandsNoLibraryCall) {
  void* lib = ::dlopen(PBAH_RECORDING_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  // Reset before the wrapper and generator are set up, so the count of 0 below covers their
  // initialisation as well as the send.
  reinterpret_cast<PbahRecReset>(::dlsym(lib, "PbahRecResetAll"))();
  VTCHlibWrapper w;
  w.InitWrapper(3, lib);
  VTCCmdGen gen;
  ASSERT_EQ(gen.Initialize(kQueueAnchor, kAckAnchor, &w), 0);
  std::int32_t result = 0;
  EXPECT_EQ(gen.SendAndWaitAck(0, &result), 0);
  EXPECT_EQ(reinterpret_cast<PbahRecCount>(::dlsym(lib, "PbahRecCallCount"))(), 0);
  ::dlclose(lib);
}

}  // namespace
