#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_board.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

using namespace std::chrono_literals;
using zpr::BoardError;
using zpr::BoardMemory;
using zpr::test::FakeBoard;

namespace {

constexpr std::uint64_t kFull = ZPR_VT3626_PHYS_SIZE;
constexpr std::uint64_t kSmall = 0x01000000;

// An entry for the fake board's memory whose process has gone.
zpr::BoardEntry deadOwner(const FakeBoard& board) {
  zpr::BoardEntry e;
  e.name = board.name();
  e.type = "VT3626";
  e.shm = board.shm();
  e.size = kFull;
  e.pid = zpr::test::deadPid();
  e.start = 1;
  return e;
}

TEST(AddressTranslation, CachedAndUncachedWindows) {
  struct Case {
    std::uint32_t address;
    std::uint64_t length;
    std::uint64_t objectSize;
    std::optional<std::uint64_t> offset;
  };
  const Case cases[] = {
      {0x00400000, 4, kFull, 0x00400000},    // first cached byte
      {0x003FFFFC, 4, kFull, std::nullopt},  // below the cached window
      {0x003FFFFE, 4, kFull, std::nullopt},  // runs into it from below
      {0x07FFFFFC, 4, kFull, 0x07FFFFFC},    // last cached word
      {0x07FFFFFE, 4, kFull, std::nullopt},  // runs past its end
      {0x08000000, 1, kFull, std::nullopt},
      {0x00400000, 0x07C00000, kFull, 0x00400000},  // the whole window
      {0x00400000, 0x07C00001, kFull, std::nullopt},
      {0x07FF0004, 4, kFull, 0x07FF0004},  // the stop word
      {0x1FFFFFFF, 1, kFull, std::nullopt},
      {0x20000000, 4, kFull, 0},  // uncached alias from offset 0
      {0x20001000, sizeof(zpr_sim_ctl), kFull, ZPR_SIM_CTL_PHYS},
      {0x27FF0004, 4, kFull, 0x07FF0004},
      {0x27FFFFFF, 1, kFull, 0x07FFFFFF},
      {0x27FFFFFF, 2, kFull, std::nullopt},
      {0x28000000, 1, kFull, std::nullopt},
      {0x20000000, 0x08000000, kFull, 0},
      {0x20000000, ~std::uint64_t{0}, kFull, std::nullopt},  // length that would wrap
      {0xFFFFFFFF, 1, kFull, std::nullopt},
      {0x00400000, 0, kFull, 0x00400000},
      {0x00FFFFFC, 4, kSmall, 0x00FFFFFC},  // an object smaller than the windows
      {0x00FFFFFE, 4, kSmall, std::nullopt},
      {0x01000000, 1, kSmall, std::nullopt},
      {0x20FFFFFC, 4, kSmall, 0x00FFFFFC},
      {0x21000000, 1, kSmall, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zpr::translateAddress(zpr::vt3626Windows(), c.address, c.length, c.objectSize), c.offset)
        << std::hex << "address 0x" << c.address << " length 0x" << c.length << " object 0x" << c.objectSize;
}

TEST(BoardMemory, ReadsAndWritesThroughBothWindows) {
  FakeBoard board("mem");
  BoardMemory m = BoardMemory::open(board.shm());
  EXPECT_EQ(m.size(), kFull);

  m.write32(0x00400010, 0xCAFEF00D);
  std::uint32_t raw;
  std::memcpy(&raw, board.phys(0x400010), 4);
  EXPECT_EQ(raw, 0xCAFEF00Du);
  EXPECT_EQ(m.read32(0x20400010), 0xCAFEF00Du);  // the alias sees the same bytes

  m.write8(0x20500001, 0xAB);
  m.write16(0x00500003, 0x1234);  // unaligned
  m.write64(0x00500008, 0x0102030405060708ull);
  m.write64(0x00500013, 0x1112131415161718ull);  // unaligned
  EXPECT_EQ(m.read8(0x00500001), 0xAB);
  EXPECT_EQ(m.read16(0x20500003), 0x1234);
  EXPECT_EQ(m.read64(0x20500008), 0x0102030405060708ull);
  EXPECT_EQ(m.read64(0x00500013), 0x1112131415161718ull);
  EXPECT_EQ(m.read32(0x00500008), 0x05060708u);  // little endian, as the board

  std::vector<std::byte> block(3000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = std::byte(i * 7);
  m.write(0x07FFFFFF - block.size() + 1, block);  // ends on the last byte
  std::vector<std::byte> back(block.size());
  m.read(0x27FFFFFF - back.size() + 1, back);
  EXPECT_EQ(back, block);
  EXPECT_EQ(std::memcmp(board.phys(kFull - block.size()), block.data(), block.size()), 0);

  m.storeRelease32(0x27FF0008, 77);
  EXPECT_EQ(m.loadAcquire32(0x07FF0008), 77u);
}

TEST(BoardMemory, RefusesAccessOutsideTheWindows) {
  FakeBoard board("range");
  BoardMemory m = BoardMemory::open(board.shm());
  std::vector<std::byte> block(16);
  EXPECT_THROW(m.read32(0x00001000), BoardError);  // low memory is uncached only
  EXPECT_THROW(m.read32(0x07FFFFFE), BoardError);
  EXPECT_THROW(m.write64(0x27FFFFFC, 1), BoardError);
  EXPECT_THROW(m.read(0x07FFFFF8, block), BoardError);
  EXPECT_THROW(m.write(0x10000000, block), BoardError);
  EXPECT_THROW(m.loadAcquire32(0x00400002), BoardError);  // index words are aligned
  EXPECT_THROW(m.pointer(0x28000000, 1), BoardError);
  EXPECT_FALSE(m.contains(0x07FFFFFD, 4));
  EXPECT_TRUE(m.contains(0x07FFFFFC, 4));
  EXPECT_EQ(m.pointer(0x20001000, 4), reinterpret_cast<std::byte*>(&m.ctl()));
}

TEST(BoardMemory, OpenFailsCleanly) {
  EXPECT_THROW(BoardMemory::open("/zpr.test.no-such-board"), BoardError);
  FakeBoard tiny("tiny", 0x800);  // too small for the control block
  BoardMemory m = BoardMemory::open(tiny.shm());
  EXPECT_FALSE(m.ctlReady());
  EXPECT_THROW(m.ctl(), BoardError);
  BoardMemory moved = std::move(m);
  EXPECT_EQ(moved.size(), 0x800u);
  EXPECT_EQ(m.size(), 0u);
  EXPECT_THROW(m.read8(0x20000000), BoardError);
}

// A word of the control block that the fake board's thread writes (atomically) meanwhile.
std::uint32_t boardWord(std::uint32_t& word) {
  return std::atomic_ref<std::uint32_t>(word).load(std::memory_order_acquire);
}

TEST(BoardControl, StepsAndHostInterruptsReachTheBoard) {
  FakeBoard board("steps");
  BoardMemory m = BoardMemory::open(board.shm());
  ASSERT_TRUE(m.ctlReady());
  EXPECT_EQ(m.ownerPid(), ::getpid());

  std::uint32_t bell = m.ctl().doorbell;
  EXPECT_EQ(m.requestSteps(5), 5u);
  EXPECT_EQ(board.ctl().step_request, 5u);
  EXPECT_EQ(board.ctl().doorbell, bell + 1);

  board.startServing();
  EXPECT_TRUE(m.waitSteps(5, 10s));
  EXPECT_EQ(boardWord(board.ctl().step_done), 5u);
  std::uint32_t target = m.requestSteps(3);
  EXPECT_EQ(target, 8u);
  EXPECT_TRUE(m.waitSteps(target, 10s));
  EXPECT_EQ(boardWord(m.ctl().step_done), 8u);

  EXPECT_EQ(m.raiseHostIrq(), 1u);
  EXPECT_EQ(m.raiseHostIrq(), 2u);
  // The fake board copies the request count at its next doorbell; step once to sync.
  EXPECT_TRUE(m.waitSteps(m.requestSteps(1), 10s));
  EXPECT_EQ(boardWord(board.ctl().host_irq_done), 2u);
}

TEST(BoardControl, StepWaitEndsWithoutABoard) {
  FakeBoard board("idle");
  BoardMemory m = BoardMemory::open(board.shm());
  EXPECT_FALSE(m.waitSteps(m.requestSteps(1), 30ms));

  zpr::BoardEntry gone = deadOwner(board);
  BoardMemory orphan = BoardMemory::open(gone);
  EXPECT_TRUE(orphan.ownerGone());
  EXPECT_FALSE(orphan.waitSteps(orphan.requestSteps(1), 10s));  // returns at once
}

TEST(BoardControl, StopHandshake) {
  const std::uint32_t stopWord = ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD;
  {
    FakeBoard board("stop");
    BoardMemory m = BoardMemory::open(board.shm());
    board.startServing();
    EXPECT_EQ(m.requestStop(10s), zpr::StopResult::Acknowledged);
    EXPECT_EQ(boardWord(board.physWord(stopWord)), ZPR_STOP_ACK);
  }
  {
    FakeBoard board("deaf");
    BoardMemory m = BoardMemory::open(board.shm());
    board.startServing(/*answerStop=*/false);
    EXPECT_EQ(m.requestStop(20ms), zpr::StopResult::TimedOut);
    EXPECT_EQ(boardWord(board.physWord(stopWord)), ZPR_STOP_REQUEST);
  }
  {
    FakeBoard board("gone");
    zpr::BoardEntry entry = deadOwner(board);
    BoardMemory m = BoardMemory::open(entry);
    EXPECT_EQ(m.requestStop(10s), zpr::StopResult::Exited);
  }
}

}  // namespace

// Rings that find nobody asleep skip the wake; a sleeper counts itself and looks again, so
// a ring that comes between its look and its sleep is never lost. Sleepers in their own
// processes sleep without a timeout to speak of: a lost ring hangs a round, and the round
// fails. Each round hands a request to every sleeper and waits for all their answers, so
// the rings fall on sleepers that are just going to sleep, asleep, or still awake.
TEST(BoardControl, NoDoorbellRingIsLostAcrossProcesses) {
  constexpr std::uint32_t kRequest = 0x20003000, kAnswers = 0x20003010, kStop = 0xFFFFFFFFu;
  struct Case {
    int sleepers;
    std::uint32_t rounds;
  };
  for (const Case& k : {Case{1, 60000}, Case{3, 20000}}) {
    SCOPED_TRACE(k.sleepers);
    FakeBoard board("bell" + std::to_string(k.sleepers));
    BoardMemory m = BoardMemory::open(board.shm());
    m.storeRelease32(kRequest, 0);
    std::vector<pid_t> children;
    for (int s = 0; s < k.sleepers; ++s) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        std::uint32_t answered = 0, jitter = 777u + static_cast<std::uint32_t>(s);
        for (;;) {
          const std::uint32_t bell = std::atomic_ref(m.ctl().doorbell).load(std::memory_order_acquire);
          const std::uint32_t request = m.loadAcquire32(kRequest);
          if (request == kStop) ::_exit(0);
          if (request != answered) {
            answered = request;
            m.storeRelease32(kAnswers + 4 * s, request);
            continue;
          }
          jitter = jitter * 1664525u + 1013904223u;
          for (std::uint32_t spin = jitter >> 21; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
          m.sleepOnDoorbell(bell, std::chrono::hours(1));
        }
      }
      children.push_back(pid);
    }
    bool lost = false;
    std::uint32_t jitter = 12345;
    for (std::uint32_t round = 1; round <= k.rounds && !lost; ++round) {
      // A ring after a varying pause lands anywhere on the sleepers' way to sleep.
      jitter = jitter * 1664525u + 1013904223u;
      for (std::uint32_t spin = jitter >> 22; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
      m.storeRelease32(kRequest, round);
      m.ringDoorbell();
      const auto since = std::chrono::steady_clock::now();
      for (int s = 0; s < k.sleepers; ++s)
        while (m.loadAcquire32(kAnswers + 4 * s) != round) {
          // Answers take microseconds; a minute without one is a sleeper that missed its ring.
          if (std::chrono::steady_clock::now() - since > 60s) {
            ADD_FAILURE() << "round " << round << ": sleeper " << s << " never woke";
            lost = true;
            break;
          }
          std::this_thread::yield();
        }
    }
    m.storeRelease32(kRequest, kStop);
    m.ringDoorbell();
    for (pid_t pid : children) {
      if (lost) ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!lost) { EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0); }
    }
    EXPECT_EQ(m.ctl().doorbell_sleepers, 0u);
  }
}
