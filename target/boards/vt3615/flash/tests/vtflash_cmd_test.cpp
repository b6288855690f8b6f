// The command queues and the background machine on the flash model: sizing, overflow,
// reads and programs during an erase, erases in turn, refused programs, unknown codes,
// the host reset and the exit flush.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "flash_fixture.hpp"
#include "vtflash.h"
#include "vtflash_cmd.h"

namespace {

constexpr uint32_t kBlock = SIM_FLASH_BLOCK;
constexpr uint32_t B(uint32_t i) { return FLASH3615_BASE + i * kBlock; }
uint32_t addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Gives the command queues a single requester whose demand, count and buffer pointers are the
// fixture's own members. Requests only queue work; nothing reaches the chip until a test calls
// vtflash_background_service or drain, so a test decides how far the machine gets between two
// checks.
struct Machine : FlashFixture {
  uint16_t demand = 10, count = 0;
  uint32_t *buffer = nullptr, *indexes = nullptr;
  void SetUp() override {
    FlashFixture::SetUp();
    sim_flash_timing(2000000, 20000, 10000);
    start(10);
  }
  void TearDown() override {
    // The exit flush test leaves pointers to its local variables in the handle table; a count of
    // zero keeps later code from following them.
    VTFlashStateHandleNum = 0;
    FlashFixture::TearDown();
  }
  // Queues made afresh for one requester of the given demand; the machine idle.
  void start(uint16_t d) {
    demand = d;
    // Must be cleared before vtflash_command_init, which does nothing once the queues are set up;
    // the new demand would otherwise be ignored.
    VTFlashGlobalInit = 0;
    VTFlashState = 1;
    VTFlashCommandRequest = 0;
    VTFlashGlobalExitFlag = 0;
    VTFlashStateMachineSafe = 0;
    VTFlashWriteDataFlag = VTFlashEraseBufferFlag = VTFlashEraseSuspendFlag = VTFlashEraseResumeFlag = 0;
    // The entry holds addresses of the fixture's members, and the set-up returns the buffer count
    // and pointers through them.
    VTFlashQueueHandle[0] = {0, &demand, &count, &buffer, &indexes};
    VTFlashQueueHandleNum = 1;
    vtflash_command_init();
  }
  // Steps until the machine is idle with nothing waiting.
  static void drain() {
    // Both conditions are needed, as the machine can report idle state 1 while a command still
    // waits. The limit turns a machine that hangs into a test failure.
    for (int i = 0; i < 200000; ++i)
      if (vtflash_background_service() == 1 && VTFlashCommandRequest == 0) return;
    ADD_FAILURE() << "the machine did not become idle, state " << VTFlashState;
  }
  static int32_t request(uint16_t cmd, uint16_t prio, uint32_t address, const void* data) {
    // -2 is a value the queue does not hand out, since a refused request gives -1; an index that
    // was never written therefore stays recognizable.
    int32_t index = -2;
    EXPECT_EQ(vtflash_command_request(cmd, prio, address, addr(data), &index), 0);
    return index;
  }
  // Gives the log positions of all writes of a value to the first word of a block. Positions rise
  // with time, so comparing two of them tells which command came first.
  static std::vector<size_t> writes_of(uint32_t value, uint32_t block) {
    std::vector<size_t> at;
    const auto l = log();
    for (size_t i = 0; i < l.size(); ++i)
      if (l[i].write && l[i].value == value && l[i].offset == block - SIM_FLASH_BASE) at.push_back(i);
    return at;
  }
};

TEST_F(Machine, SizingFromTheDemands) {
  const struct {
    uint16_t demand;
    uint32_t buffers, results;
  } rows[] = {{96, 31, 64}, {100, 32, 128}, {1, 3, 64}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.demand);
    start(r.demand);
    EXPECT_EQ(count, r.buffers);
    EXPECT_EQ(VTFlashCmdResultMax, r.results);
    // A buffer is one unit of 16 words and starts out in the erased state, so words never filled
    // in leave the flash as it is when programmed.
    EXPECT_TRUE(std::all_of(buffer, buffer + 16 * count, [](uint32_t w) { return w == 0xFFFFFFFFu; }));
    vtflash_command_init();
    EXPECT_EQ(VTFlashCmdResultMax, r.results) << "a second call does nothing";
  }
  EXPECT_EQ(vtflash_command_executed(2, -1), 1) << "index -1 reads as done";
  // Simulates a board on which the queues were never set up.
  VTFlashGlobalInit = 0;
  EXPECT_EQ(vtflash_background_service(), 1) << "no recorder started: nothing runs";
}

TEST_F(Machine, OverflowRefusesTheWholeRecord) {
  // 32 records per queue; a full queue refuses and later commands stay well-formed.
  std::vector<std::vector<uint32_t>> units(40, std::vector<uint32_t>(16, 0));
  for (uint32_t u = 0; u < 8; ++u) {
    std::vector<uint32_t> src(16);
    // Every word names its unit and position: word 15 of unit 3 is 0xD000030F. A read that lands
    // in the wrong buffer or stops early is thus visible.
    for (uint32_t w = 0; w < 16; ++w) src[w] = 0xD0000000u | u << 8 | w;
    ASSERT_EQ(flash3615_block_write32(B(2) + 0x1000 + 64 * u, 16, src.data()), 0);
  }
  std::vector<int32_t> idx;
  int refused = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    int32_t index = -2;
    // No machine step runs between the 40 requests, so nothing leaves the queue while it fills.
    int rc = vtflash_command_request(VTFLASH_CMD_READ, 1, B(2) + 0x1000 + 64 * (i % 8), addr(units[i].data()), &index);
    if (rc) {
      // This 9 is the return code for a full queue. The count of 9 below is a different matter: 40
      // requests less the 31 taken, so one of the 32 records stays unused.
      EXPECT_EQ(rc, 9);
      EXPECT_EQ(index, -1);
      ++refused;
    }
    idx.push_back(index);
  }
  EXPECT_EQ(refused, 9);
  drain();
  for (uint32_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (idx[i] < 0) continue;
    EXPECT_EQ(vtflash_command_executed(1, idx[i]), 1);
    // The last word of the unit is checked, which shows that the read ran to its end.
    EXPECT_EQ(units[i][15], 0xD0000000u | (i % 8) << 8 | 15u);
  }
  // After the overflow the queue takes commands again.
  std::vector<uint32_t> one(16);
  const int32_t again = request(VTFLASH_CMD_READ, 1, B(2) + 0x1000, one.data());
  drain();
  EXPECT_EQ(vtflash_command_executed(1, again), 1);
  EXPECT_EQ(one[0], 0xD0000000u);
}

TEST_F(Machine, ReadAndProgramSuspendTheErase) {
  // A programmed word as a marker: it reads 0 until the erase has finished and 0xFFFFFFFF
  // afterwards.
  ASSERT_EQ(flash3615_write32(B(5) + 0x100, 0), 0);
  std::vector<uint32_t> header(24, 0xFFFFFFFFu), data(16, 0), unit(16);
  for (uint32_t w = 0; w < 16; ++w) unit[w] = 0x5A5A0000u | w;
  ASSERT_EQ(flash3615_write32(B(7), 0x12345678u), 0);
  const int32_t erase = request(VTFLASH_CMD_ERASE, 3, B(5), header.data());
  EXPECT_EQ(vtflash_background_service(), 4);
  EXPECT_EQ(header[9], VTFLASH_VALID) << "the header image is marked valid";
  // Cleared once the erase has started, because resuming writes the same confirm code that
  // starting an erase uses, and only the resume is to be counted.
  sim_flash_log_clear();
  const int32_t read = request(VTFLASH_CMD_READ, 1, B(7), data.data());
  EXPECT_EQ(vtflash_background_service(), 4) << "suspended, read and resumed in one pass";
  EXPECT_EQ(vtflash_command_executed(1, read), 1);
  EXPECT_EQ(data[0], 0x12345678u);
  const auto suspend = writes_of(FLASH3615_CMD_SUSPEND, B(5)), resume = writes_of(FLASH3615_CMD_CONFIRM, B(5));
  ASSERT_EQ(suspend.size(), 1u);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_LT(suspend[0], resume[0]);
  EXPECT_EQ(vtflash_command_executed(3, erase), 0) << "the erase is still running";
  EXPECT_EQ(word(B(5) + 0x100), 0u);

  const int32_t program = request(VTFLASH_CMD_PROGRAM, 2, B(8) + 0x40, unit.data());
  // Ends on success and on failure alike, or after 1000 steps; the word read back next decides
  // whether the program worked.
  for (int i = 0; i < 1000 && vtflash_command_executed(2, program) == 0; ++i) vtflash_background_service();
  EXPECT_EQ(word(B(8) + 0x40 + 60), 0x5A5A000Fu) << "programmed during the suspended erase";
  EXPECT_EQ(vtflash_command_executed(3, erase), 0);
  drain();
  EXPECT_EQ(vtflash_command_executed(3, erase), 1) << "done once the device reports the erase finished";
  EXPECT_EQ(word(B(5) + 0x100), 0xFFFFFFFFu);
}

TEST_F(Machine, SecondEraseWaitsForTheFirst) {
  std::vector<uint32_t> h1(24, 0xFFFFFFFFu), h2(24, 0xFFFFFFFFu);
  sim_flash_log_clear();
  const int32_t first = request(VTFLASH_CMD_ERASE, 3, B(10), h1.data());
  const int32_t second = request(VTFLASH_CMD_ERASE, 3, B(11), h2.data());
  for (int i = 0; i < 200000 && vtflash_command_executed(3, first) == 0; ++i) {
    vtflash_background_service();
    // Also checked after the step that completes the first erase, so the second may begin in a
    // later step at the earliest.
    ASSERT_TRUE(writes_of(FLASH3615_CMD_ERASE, B(11)).empty()) << "the second erase started early";
  }
  drain();
  EXPECT_EQ(vtflash_command_executed(3, second), 1);
  EXPECT_EQ(writes_of(FLASH3615_CMD_ERASE, B(11)).size(), 1u);
}

TEST_F(Machine, RefusedProgramsAndUnknownCodes) {
  std::vector<uint32_t> unit(16, 0);
  // The chip model stays busy, so each start of the program is refused. Three steps leave the
  // command pending with result 0, and the fourth gives up with result 2.
  sim_flash_never_ready(1);
  const int32_t program = request(VTFLASH_CMD_PROGRAM, 1, B(3), unit.data());
  for (int pass = 0; pass < 3; ++pass) {
    vtflash_background_service();
    EXPECT_EQ(vtflash_command_executed(1, program), 0) << "refused, started again on pass " << pass + 1;
  }
  vtflash_background_service();
  EXPECT_EQ(vtflash_command_executed(1, program), 2) << "failed when the retries end";
  // A failed command must not block the machine: it is idle again and takes the next request.
  EXPECT_EQ(VTFlashState, 1);
  // The chip works again before the unknown code 7 is requested, so that failure is due to the
  // code and not to the chip.
  sim_flash_never_ready(0);
  const int32_t odd = request(7, 1, B(3), unit.data());
  EXPECT_EQ(vtflash_background_service(), 1);
  EXPECT_EQ(vtflash_command_executed(1, odd), 2);
}

TEST_F(Machine, HostResetInAStepOnlyFlags) {
  // Stands for a reset that arrives while the machine is inside a step.
  VTFlashStateMachineSafe = 1;
  vtflash_host_reset();
  EXPECT_EQ(VTFlashGlobalExitFlag, 1);
  VTFlashStateMachineSafe = 0;
  VTFlashGlobalExitFlag = 0;
}

TEST_F(Machine, ExitFlushProgramsEachPartialUnitOnce) {
  std::vector<uint32_t> a(16, 0xFFFFFFFFu), b(16, 0xFFFFFFFFu), c(16, 0xFFFFFFFFu);
  a[0] = 0xAAAA0001u, b[0] = 0xBBBB0001u, c[0] = 0xCCCC0001u;
  // Four units of which only the first may be programmed: the second is marked as already queued,
  // the third has no block and the fourth holds no words.
  vtflash_unit_state partial = {B(20), 0x40, 1, a.data(), 0};
  vtflash_unit_state queued = {B(20), 0x80, 1, b.data(), 1};
  vtflash_unit_state no_block = {0xFFFFFFFFu, 0xC0, 1, c.data(), 0};
  vtflash_unit_state empty = {B(20), 0x100, 0, c.data(), 0};
  VTFlashStateHandlePtr[0] = &partial, VTFlashStateHandlePtr[1] = &queued;
  VTFlashStateHandlePtr[2] = &no_block, VTFlashStateHandlePtr[3] = &empty;
  VTFlashStateHandleNum = 4;
  sim_flash_log_clear();
  vtflash_exit_flush();
  // The second call must find the partial unit already handed over, or it would be programmed
  // twice.
  vtflash_exit_flush();
  drain();
  EXPECT_EQ(word(B(20) + 0x40), 0xAAAA0001u);
  EXPECT_EQ(word(B(20) + 0x80), 0xFFFFFFFFu) << "a queued unit is its queue's";
  EXPECT_EQ(word(B(20) + 0x100), 0xFFFFFFFFu);
  size_t programs = 0;
  // None of the units contains 0x000F000F as data, so each match in the log is the start of a
  // buffered program. A total of one also rules out a write for the unit without a block.
  for (const auto& x : log()) programs += x.write && x.value == 0x000F000Fu;
  EXPECT_EQ(programs, 1u) << "one buffered program in all";
}

}  // namespace
