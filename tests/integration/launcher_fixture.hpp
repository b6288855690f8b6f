// A board launcher started by a cross-process test under a runtime directory of its own;
// the launcher is stopped and the directory removed after every test.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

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

  std::filesystem::path runtime_;
  pid_t launcher_ = 0;

 private:
  std::string tag_;
};

}  // namespace zpr::test
