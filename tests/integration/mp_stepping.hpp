// The fixture of the multiprocessor tests that step their boards freely while sequences
// run: a runtime directory of this process's own (boards of other runs come and go
// elsewhere), and a thread that steps the boards until stopped.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "vtp32/vtp32.h"

namespace mpstepping {

class SteppedBoards : public ::testing::Test {
 protected:
  explicit SteppedBoards(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override {
    runtime_ = std::filesystem::temp_directory_path() / ("zpr-" + tag_ + "-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime_);
    setenv("ZPR_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv(VTP32_PATH_ENV, ZPR_HLIB_DIR, 1);
  }
  void TearDown() override {
    stopStepping();
    std::error_code ignored;
    std::filesystem::remove_all(runtime_, ignored);
  }

  // Runs `step` until stopped; a step that fails ends it and sets stepping_failed_.
  void stepWith(std::function<bool()> step) {
    stepper_ = std::thread([this, step = std::move(step)] {
      while (!stop_) {
        if (!step()) {
          stepping_failed_ = true;
          return;
        }
      }
    });
  }
  void stopStepping() {
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
  }
  // The stepper goes before the boards do, whichever way the test leaves.
  struct StopStepping {
    SteppedBoards* test;
    ~StopStepping() { test->stopStepping(); }
  };

  std::filesystem::path runtime_;
  std::atomic<bool> stepping_failed_{false};

 private:
  std::string tag_;
  std::thread stepper_;
  std::atomic<bool> stop_{false};
};

}  // namespace mpstepping
