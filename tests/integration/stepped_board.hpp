// A demo image in a board process of its own on the stepped clock, stepped one model step
// after the other by a thread of the test (or held, while the test wants the model still).
// Its memory object is removed when the board is gone, also after a failure.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace steppedboard {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Board {
 public:
  Board(const std::string& image, const fs::path& runtime, const std::string& name)
      : runtime_(runtime), name_(name), log_(runtime / (name + ".log")) {
    pid_ = childproc::spawn({image}, {"ZPR_BOARD=" + name, "ZPR_RUNTIME_DIR=" + runtime.string(), "ZPR_CLOCK=stepped"},
                            log_);
    if (pid_ <= 0) return;
    const zpr::BoardDirectory dir(runtime / "boards");
    for (auto until = Clock::now() + 60s; !memory_ && Clock::now() < until;) {
      if (auto e = dir.find(name)) memory_.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    if (!memory_) return;
    const auto sym = childproc::symbols(image);
    auto field = [&](const char* pointer) {
      const auto it = sym.find(pointer);
      if (it == sym.end()) return 0u;
      for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(5ms))
        if (std::uint32_t a = memory_->read32(it->second)) return a;
      return 0u;
    };
    state_ = field("pMbi_TIMERA_TState");
    calls_ = field("pMbi_TIMERA_TCnt");
    if (state_ && calls_) stepper_ = std::thread([this] { step(); });
  }
  ~Board() {
    stop_ = true;
    if (stepper_.joinable()) stepper_.join();
    if (pid_ > 0) {
      if (memory_) memory_->requestStop(20s);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    memory_.reset();
    (void)zpr::BoardDirectory(runtime_ / "boards").list();  // drops the dead board's entry and object
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  bool up() const { return stepper_.joinable(); }
  const std::string& name() const { return name_; }
  std::string log() const { return childproc::slurp(log_); }
  const zpr::BoardMemory& memory() const { return *memory_; }
  // Steps taken so far (the timer task's run count).
  double steps() const { return memory_ ? runs() : 0; }
  // Stepping pauses while held (after the step in progress).
  void hold(bool on) {
    idle_ = false;
    held_ = on;
    while (on && !idle_ && stepper_.joinable()) std::this_thread::sleep_for(1ms);
  }
  // One step while held: requested after the last has ended, and waited for.
  bool stepOnce(std::chrono::seconds limit = 30s) const {
    const double target = runs() + 1;
    if (!memory_->waitSteps(memory_->requestSteps(1), limit)) return false;
    for (auto until = Clock::now() + limit; Clock::now() < until;)
      if (memory_->read32(state_) == 0 && runs() >= target) return true;
    return false;
  }
  // Waits until n more steps have run.
  bool advance(double n, std::chrono::seconds limit = 120s) const {
    const double target = runs() + n;
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(1ms))
      if (runs() >= target) return true;
    return false;
  }

 private:
  double runs() const {
    double v;
    const std::uint64_t bits = memory_->read64(calls_);
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // Each step after the last has ended: a step's interrupt during a step would be an overrun.
  void step() {
    double steps = runs();
    while (!stop_) {
      if (held_) {
        idle_ = true;
        std::this_thread::sleep_for(1ms);
        steps = runs();
        continue;
      }
      idle_ = false;
      if (!memory_->waitSteps(memory_->requestSteps(1), 1s)) continue;
      steps += 1;
      // A step before the kernel runs the task in real time releases no run: after a while
      // with the task idle and no run, the next step is requested all the same.
      for (const auto patience = Clock::now() + 2s; !stop_;) {
        const bool idle = memory_->read32(state_) == 0;
        if (idle && runs() >= steps) break;
        if (idle && Clock::now() > patience) {
          steps = runs();
          break;
        }
        std::this_thread::yield();
      }
    }
  }

  fs::path runtime_;
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
  std::optional<zpr::BoardMemory> memory_;
  std::uint32_t state_ = 0, calls_ = 0;
  std::atomic<bool> stop_{false}, held_{false}, idle_{false};
  std::thread stepper_;
};

}  // namespace steppedboard
