// Standard output of a sequence as a host receives it: a board process runs the engine
// with its command server; the host finds the sequence's "Standard Out" pipe through the
// engine's registry entries (the host tool's reader), attaches it with the host API's
// queues and reads what one model step printed: the queue framing (length word, payload,
// padding), message boundaries, the longest message whole, the cut one with "~", an
// empty message as one zero byte, and messages that had to wait for room in the pipe.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "VTZephrunAP/hlib.hpp"
#include "VTZephrunAP/mqueue.hpp"
#include "vtp32/vtp32.h"
#include "engine_stdout_probe.h"
#include "registry.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class EngineStdout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runtime_ = fs::temp_directory_path() / ("zpr-stdout-" + std::to_string(getpid()));
    fs::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
    name_ = zpr::test::boardName("so");
    std::vector<std::string> env = {"ZPR_BOARD=" + name_};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPR_BOARD=", 10) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ZPR_STDOUT_BOARD;
    char* argv[] = {exe.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    zpr::BoardDirectory dir(runtime_ / "boards");
    for (int i = 0; i < 1000 && !mem_; ++i) {
      if (auto e = dir.find(name_)) mem_.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(mem_);
    for (int i = 0; i < 3000 && !probe_; ++i) {
      uint32_t anchor = mem_->ctlReady() ? mem_->ctl().image_anchor : 0;
      if (anchor && mem_->loadAcquire32(anchor) == STDOUT_PROBE_MAGIC &&
          mem_->loadAcquire32(anchor + offsetof(engine_stdout_probe, state)) != STDOUT_PROBE_STARTING)
        probe_ = anchor;
      else std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(probe_, 0u);
    ASSERT_EQ(field(offsetof(engine_stdout_probe, state)), uint32_t(STDOUT_PROBE_READY));

    ASSERT_EQ(load_hlib("zprstdout", HLIB_BUS), 0);
    ASSERT_EQ(hlib_board_index(HLIB_BUS, name_.c_str(), &board_), 0);
    zprrun::SequenceEntry entry;
    ASSERT_EQ(zprrun::EngineRegistry(board_, HLIB_BUS).sequence(field(offsetof(engine_stdout_probe, handle)), entry),
              0);
    ASSERT_NE(entry.output, 0u);
    ASSERT_EQ(mpipe_attach(board_, HLIB_BUS, entry.output, pipe_), 0);
  }
  static void TearDownTestSuite() {
    pipe_.reset();
    unload_hlib(HLIB_BUS);
    if (mem_) { EXPECT_EQ(mem_->requestStop(20s), zpr::StopResult::Acknowledged); }
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    mem_.reset();
    fs::remove_all(runtime_);
  }

  static uint32_t field(size_t offset) { return mem_->loadAcquire32(probe_ + uint32_t(offset)); }
  static void step() {
    const uint32_t want = field(offsetof(engine_stdout_probe, steps)) + 1;
    mem_->storeRelease32(probe_ + offsetof(engine_stdout_probe, steps), want);
    mem_->ringDoorbell();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (field(offsetof(engine_stdout_probe, stepped)) != want) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the board did not step";
      std::this_thread::sleep_for(1ms);
    }
  }
  // The next message, waiting for it as a polling host does.
  static std::optional<std::string> next(std::chrono::milliseconds limit = 20s) {
    std::vector<char> buf(8192);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int n = mpipe_receive(*pipe_, buf.data(), int(buf.size()));
      if (n >= 0) {
        mem_->ringDoorbell();
        return std::string(buf.data(), size_t(n));
      }
      EXPECT_EQ(n, MQUEUE_EMPTY_OR_FULL);
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      mem_->ringDoorbell();
      std::this_thread::sleep_for(1ms);
    }
  }

  static inline fs::path runtime_;
  static inline std::string name_;
  static inline pid_t pid_ = 0;
  static inline std::optional<zpr::BoardMemory> mem_;
  static inline uint32_t probe_ = 0;
  static inline int board_ = -1;
  static inline mpipe_ptr pipe_;
};

TEST_F(EngineStdout, StepsOfOutputAsTheHostReceivesThem) {
  step();
  // The first message alone is in the queue: the second (4091 bytes with its length
  // word) cannot join it. Its queue form: length word (payload + 4), payload, padding.
  mqueue_properties props{};
  const auto until = std::chrono::steady_clock::now() + 20s;
  do {
    ASSERT_EQ(mqueue_get_properties(*pipe_->in_queue, props), 0);
    if (props.used == 0) std::this_thread::sleep_for(1ms);
  } while (props.used == 0 && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(props.used, 16u);
  std::vector<uint8_t> block(64);
  ASSERT_EQ(mpipe_receive_all(*pipe_, block.data(), int(block.size())), 16);
  uint32_t length;
  std::memcpy(&length, block.data(), 4);
  EXPECT_EQ(length, 4u + 11u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.data()) + 4, 11), "hello board");
  mem_->ringDoorbell();

  std::optional<std::string> longest = next();
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->size(), 4087u);
  EXPECT_EQ(*longest, std::string(4087, 'm'));
  std::optional<std::string> cut = next();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 4088u);
  EXPECT_EQ(*cut, std::string(4087, 'c') + "~");
  EXPECT_EQ(next(), std::optional<std::string>("line one\nline two"));
  EXPECT_EQ(next(), std::optional<std::string>(std::string(1, '\0')));
  EXPECT_EQ(next(), std::optional<std::string>("\xc3\xbc\xc3\xbc\xc3\xbc"));
  EXPECT_EQ(next(200ms), std::nullopt);
  EXPECT_EQ(field(offsetof(engine_stdout_probe, pending)), 0u);

  // Later steps: one message each, in order.
  for (int i = 0; i < 3; ++i) step();
  EXPECT_EQ(next(), std::optional<std::string>("step 1"));
  EXPECT_EQ(next(), std::optional<std::string>("step 2"));
  EXPECT_EQ(next(), std::optional<std::string>("step 3"));
  EXPECT_EQ(next(200ms), std::nullopt);
}

}  // namespace
