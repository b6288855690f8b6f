// A start-up board image run by a host test: spawned with a board name of its own, a case
// argument and firmware settings in its environment; its memory mapped and its probe
// record found; killed if the test ends early.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "board_process.hpp"
#include "startup_probe.h"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"


namespace startup {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline constexpr std::uint32_t kCfg = 0x27FF0000u;  // the configuration block, uncached

class Board {
 public:
  Board(const std::string& image, const std::string& what, const fs::path& runtime,
        const std::vector<std::string>& settings = {})
      : name_(zpr::test::boardName(what)) {
    std::vector<std::string> env = {"ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + runtime.string()};
    env.insert(env.end(), settings.begin(), settings.end());
    pid_ = zpr::test::spawn_board(image, env, {what}, {"ZPR_"});
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 1000 && pid_ > 0; ++i) {
      if (auto e = dir.find(name_)) {
        memory_.emplace(zpr::BoardMemory::open(*e));
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 2000 && memory_; ++i) {
      if (memory_->ctlReady() && memory_->ctl().image_anchor &&
          memory_->loadAcquire32(memory_->ctl().image_anchor) == STARTUP_PROBE_MAGIC) {
        probe_ = memory_->ctl().image_anchor;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Board() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  bool ready() const { return probe_ != 0; }
  const zpr::BoardMemory& memory() const { return *memory_; }
  std::uint32_t probe(std::size_t offset) const {
    return memory_->loadAcquire32(probe_ + static_cast<std::uint32_t>(offset));
  }
  std::uint32_t cfg(std::uint32_t offset) const { return memory_->loadAcquire32(kCfg + offset); }

  // Polls until the condition holds (true) or five seconds have passed.
  bool waitFor(const std::function<bool()>& condition) const {
    for (int i = 0; i < 5000; ++i) {
      if (condition()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return condition();
  }

  std::vector<std::uint32_t> bootHistory() const {
    std::vector<std::uint32_t> out;
    std::uint32_t n = memory_->loadAcquire32(probe(offsetof(startup_probe, boot_history_count)));
    std::uint32_t at = probe(offsetof(startup_probe, boot_history));
    for (std::uint32_t i = 0; i < n && i < 16; ++i) out.push_back(memory_->read32(at + 4 * i));
    return out;
  }

  // The stop request, its answer, and the process's exit status (-1 when it did not end).
  struct Stopped {
    zpr::StopResult result;
    int exit_code;
  };
  Stopped stop() {
    zpr::StopResult r = memory_->requestStop(20s);
    return Stopped{r, r == zpr::StopResult::TimedOut ? -1 : wait()};
  }
  int wait() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) return -100;
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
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

}  // namespace startup
