// A kernel probe board run by a host test: spawned with a board name of its own, found in
// the board directory, its memory mapped, its probe record located; killed if the test
// ends early.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_process.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"


namespace kprobe {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProbeBoard {
 public:
  // The name carries this process's id: memory objects are named system-wide.
  ProbeBoard(const std::string& scenario, const fs::path& runtime)
      : name_(zpr::test::boardName(scenario)) {
    pid_ = zpr::test::spawn_board(ZPR_KERNEL_PROBE_BOARD, {"ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + runtime.string()},
                                  {scenario}, {"ZPR_BOARD=", "ZPR_RUNTIME_DIR="});
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      if (auto e = dir.find(name_)) {
        memory_.emplace(zpr::BoardMemory::open(*e));
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    for (int i = 0; i < 500 && memory_; ++i) {
      if (memory_->ctlReady() && memory_->ctl().image_anchor &&
          memory_->loadAcquire32(memory_->ctl().image_anchor) == 0x4B50524Fu) {
        probe_ = memory_->ctl().image_anchor;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ProbeBoard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ProbeBoard(const ProbeBoard&) = delete;
  ProbeBoard& operator=(const ProbeBoard&) = delete;

  bool ready() const { return probe_ != 0; }
  const std::string& name() const { return name_; }
  const zpr::BoardMemory& memory() const { return *memory_; }
  std::uint32_t probe(std::uint32_t offset) const { return memory_->loadAcquire32(probe_ + offset); }
  void setProbe(std::uint32_t offset, std::uint32_t value) const { memory_->storeRelease32(probe_ + offset, value); }

  // Stops the board and returns its exit status (-1 when it did not stop).
  int stop() {
    if (memory_->requestStop(20s) != zpr::StopResult::Acknowledged) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string name_;
  pid_t pid_ = 0;
  std::optional<zpr::BoardMemory> memory_;
  std::uint32_t probe_ = 0;
};

// Board memory as a 32-bit word reader, for the readers of board layouts.
struct HostMemory {
  const zpr::BoardMemory& m;
  std::uint32_t read32(std::uint32_t address) const { return m.loadAcquire32(address); }
};

}  // namespace kprobe
