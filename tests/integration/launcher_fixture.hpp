// A board launcher started by a cross-process test under a runtime directory of its own;
// the launcher is stopped and the directory removed after every test. A test whose image
// publishes a probe record (magic, ready, setup) starts it with startBoard and ends it with
// stopBoard.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "board_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace zpr::test {

// Polls done until it holds or limit passes.
template <typename F>
bool within(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class LauncherTest : public ::testing::Test {
 protected:
  // tag names the runtime directory, zpr-it-<tag>-<pid>.
  explicit LauncherTest(std::string tag) : tag_(std::move(tag)) {}

  void SetUp() override {
    runtime_ = std::filesystem::temp_directory_path() / ("zpr-it-" + tag_ + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (launcher_ > 0) {
      kill(launcher_, SIGTERM);
      waitpid(launcher_, nullptr, 0);
    }
    std::filesystem::remove_all(runtime_);
  }

  // Launches the board and waits until its image's probe (at the image anchor) is ready
  // with no failed set-up step. Call through ASSERT_NO_FATAL_FAILURE.
  template <typename Probe>
  void startBoard(const std::string& name, std::uint32_t magic, const std::vector<std::string>& env,
                  const std::vector<std::string>& args, const std::vector<std::string>& drop) {
    launcher_ = spawn_board(ZPR_BOARD_LAUNCHER, env, args, drop);
    zpr::BoardDirectory dir(runtime_ / "boards");
    ASSERT_TRUE(within([&] {
      if (auto e = dir.find(name)) board_ = zpr::BoardMemory::open(*e);
      return board_ && board_->ctlReady() && board_->ctl().image_anchor;
    })) << "board did not start";
    probe_ = board_->ctl().image_anchor;
    ASSERT_EQ(field(offsetof(Probe, magic)), magic);
    ASSERT_TRUE(within([&] { return field(offsetof(Probe, ready)) == 1; }));
    ASSERT_EQ(field(offsetof(Probe, setup)), 0u) << "set-up step that failed";
  }

  std::uint32_t field(std::size_t offset) const {
    return board_->read32(probe_ + static_cast<std::uint32_t>(offset));
  }

  // The host's stop, acknowledged, and the launcher's clean end.
  void stopBoard() {
    using namespace std::chrono_literals;
    EXPECT_EQ(board_->requestStop(20s), zpr::StopResult::Acknowledged);
    int status = -1;
    waitpid(launcher_, &status, 0);
    launcher_ = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::filesystem::path runtime_;
  pid_t launcher_ = 0;
  std::optional<zpr::BoardMemory> board_;
  std::uint32_t probe_ = 0;

 private:
  std::string tag_;
};

}  // namespace zpr::test
