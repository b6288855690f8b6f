// The helper library's command generator against the board's master-command server: the
// host-services board image serves the queue in its background loop; copies, a refused
// copy and a batch larger than the ring go through the board-access library stand-in.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ProcessorBoardAccessHelper/VTCCmdGen.hpp"
#include "child_process.hpp"
#include "hsvc_stream.h"
#include "vtp32/vtp32.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test queues commands in the generator, closes the batch with an acknowledge command and
// sends it to a board running as a child process. Results are then checked through the wrapper or
// directly in the mapped board memory. The word at kAckAnchor holds the address of an array with
// one acknowledge word per host application, indexed by GetHostAppIndex().
constexpr std::uint32_t kQueueAnchor = 0x27FF026C, kAckAnchor = 0x27FF0270;

// Counts its acknowledge waits.
class CountingCmdGen : public VTCCmdGen {
 public:
  int waits = 0;

 protected:
  // Delegates unchanged, so the count shows how many times one send stopped to wait for the board.
  std::int32_t WaitForAcknowledge(std::uint32_t board, std::uint32_t anchor, std::int32_t* result) override {
    ++waits;
    return VTCCmdGen::WaitForAcknowledge(board, anchor, result);
  }
};

// The board process, its mapping and the library handle are shared by the suite; each test has its
// own registration, board lock and generator, so waits starts at 0.
class CmdGenBoard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-pbah-cmd-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    name_ = zpr::test::boardName("pc");
    pid_ = childproc::spawn({ZPR_HSVC_BOARD_IMAGE}, {"ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + runtime_.string()},
                            runtime_ / "board.log");
    ASSERT_GT(pid_, 0);
    zpr::BoardDirectory dir(runtime_ / "boards");
    std::optional<zpr::BoardEntry> entry;
    for (int i = 0; i < 1000 && !entry; ++i) {
      entry = dir.find(name_);
      if (!entry) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(entry);
    mem_ = new zpr::BoardMemory(zpr::BoardMemory::open(*entry));
    // A directory entry alone does not show that the image is running. The anchor is checked for
    // non-zero before it is used as an address, and the scratch address is read only after the
    // magic.
    for (int i = 0; i < 1000 && !(mem_->ctlReady() && mem_->ctl().image_anchor &&
                                  mem_->loadAcquire32(mem_->ctl().image_anchor) == HSVC_IMAGE_MAGIC);
         ++i)
      std::this_thread::sleep_for(10ms);
    // The loop above also ends after about 10 s without success, hence the second check.
    ASSERT_EQ(mem_->read32(mem_->ctl().image_anchor), HSVC_IMAGE_MAGIC);
    scratch_ = mem_->read32(mem_->ctl().image_anchor + offsetof(hsvc_image_record, scratch));
    lib_ = dlopen(ZPR_HLIB_DIR "/" VTP32_LIBRARY_BUS, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr);
  }
  // Runs even when the suite's set-up failed part-way, so each resource is tested first. The stop
  // request needs the mapping, and waitpid blocks until the child exits, so the request comes
  // before both.
  static void TearDownTestSuite() {
    if (mem_) {
      EXPECT_EQ(mem_->requestStop(20s), zpr::StopResult::Acknowledged);
      delete mem_;
      mem_ = nullptr;
    }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (lib_) dlclose(lib_);
    std::error_code ec;
    fs::remove_all(runtime_, ec);
  }
  void SetUp() override {
    wrapper_.SetDllHandle(lib_);
    std::uint32_t index = 0;
    std::int32_t word = 0;
    ASSERT_EQ(wrapper_.RegisterHostApp(&index, L"pbahcmd", &word), 0);
    // Widens the name char by char, which suits ASCII names only.
    ASSERT_EQ(wrapper_.GetBoardIndex(std::wstring(name_.begin(), name_.end()), &board_), 0);
    ASSERT_EQ(gen_.Initialize(kQueueAnchor, kAckAnchor, &wrapper_), 0);
    ASSERT_EQ(wrapper_.LockBoard(board_), 0);
  }
  void TearDown() override {
    EXPECT_EQ(wrapper_.UnlockBoard(board_), 0);
    std::uint32_t index = 0;
    wrapper_.UnregisterHostApp(&index);
  }
  // Goes last in a batch: its answer reports on the commands before it.
  void addAck() { gen_.AddCommand(2, wrapper_.GetHostAppIndex(), 0, 0, 0, 0); }

  static inline fs::path runtime_;
  static inline std::string name_;
  static inline pid_t pid_ = 0;
  static inline zpr::BoardMemory* mem_ = nullptr;
  static inline std::uint32_t scratch_ = 0;
  static inline void* lib_ = nullptr;
  VTCHlibWrapper wrapper_;
  CountingCmdGen gen_;
  std::uint32_t board_ = 0;
};

TEST_F(CmdGenBoard, CopiesAndTheAcknowledge) {
  std::vector<std::uint32_t> words(16);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = 0xC0DE0000u + static_cast<std::uint32_t>(i);
  ASSERT_EQ(wrapper_.WriteBlock(board_, scratch_, 16, words.data()), 0);
  std::vector<std::uint32_t> clear(16, 0);
  // Zeroed so that old contents cannot pass for a copy.
  ASSERT_EQ(wrapper_.WriteBlock(board_, scratch_ + 0x1000, 16, clear.data()), 0);
  gen_.AddCommand(24, scratch_, 0, scratch_ + 0x1000, 64);
  gen_.AddCommand(15, scratch_, 0, scratch_ + 0x1100, 7);
  addAck();
  // A value no check expects, so a result left unwritten shows.
  std::int32_t result = 99;
  ASSERT_EQ(gen_.SendAndWaitAck(board_, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(gen_.waits, 1);
  std::vector<std::uint32_t> back(16);
  ASSERT_EQ(wrapper_.ReadBlock(board_, scratch_ + 0x1000, 16, back.data()), 0);
  EXPECT_EQ(back, words);
  // Byte 6 is the last of the seven copied.
  EXPECT_EQ(mem_->read8(scratch_ + 0x1100 + 6), mem_->read8(scratch_ + 6));

  // A copy from outside board memory: the board answers the acknowledge with its code.
  gen_.AddCommand(24, 0x7FFF0000u, 0, scratch_, 16);
  addAck();
  // The send itself succeeds; the refusal arrives only in result.
  ASSERT_EQ(gen_.SendAndWaitAck(board_, &result), 0);
  EXPECT_EQ(result, -5);
  EXPECT_EQ(mem_->read32(mem_->read32(0x27FF0270) + 4 * wrapper_.GetHostAppIndex()), 0u);  // cleared
}

TEST_F(CmdGenBoard, ABatchLargerThanTheRingGoesInPortionsInOrder) {
  const std::uint32_t target = scratch_ + 0x3000;
  for (std::uint32_t i = 0; i < 99; ++i) gen_.AddCommand(7, target + 4 * (i % 10), 0, 1000 + i, 0);
  addAck();
  std::int32_t result = 99;
  ASSERT_EQ(gen_.SendAndWaitAck(board_, &result), 0);
  // The 99 writes and the acknowledge make 100 commands, sent in two portions.
  EXPECT_EQ(gen_.waits, 2);
  EXPECT_EQ(result, 0);
  for (std::uint32_t k = 0; k < 10; ++k) {
    // i ends at 98, so word 3 is last written by i = 93 and holds 1093, while word 9 is last
    // written by i = 89. Portions run out of order would leave a smaller value.
    const std::uint32_t last = k == 9 ? 89 : 90 + k;  // the last write of each word wins
    EXPECT_EQ(mem_->read32(target + 4 * k), 1000 + last) << k;
  }
  EXPECT_EQ(gen_.GetCommandCount(), 0);
}

}  // namespace
