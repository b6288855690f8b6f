// The frame's test image run by a host test on the stepped clock: spawned under a board
// name of its own, its memory mapped, its probe record found; the host writes variables,
// asks for timer steps, and reads the frame's call log and the message ring. The board
// is killed if the test ends without stopping it.
#pragma once

#include <fcntl.h>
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

#include "frame_probe.h"
#include "msg_ring_reader.hpp"
#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"
#include "board_name.hpp"

extern char** environ;

namespace frametest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct HostMemory {
  const zpr::BoardMemory* m;
  std::uint32_t read32(std::uint32_t address) const { return m->loadAcquire32(address); }
};

class FrameBoard {
 public:
  FrameBoard(const std::string& scenario, const fs::path& runtime, const std::vector<std::string>& extra_env = {})
      : runtime_(runtime),
        name_(zpr::test::boardName(scenario)),
        log_(runtime / (name_ + ".log")) {
    std::vector<std::string> env = {"ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + runtime.string(), "ZPR_CLOCK=stepped"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "ZPR_BOARD=", 10) != 0 && strncmp(*e, "ZPR_RUNTIME_DIR=", 16) != 0 &&
          strncmp(*e, "ZPR_CLOCK=", 10) != 0)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = ZPR_FRAME_PROBE_BOARD;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    zpr::BoardDirectory dir(runtime / "boards");
    for (int i = 0; i < 1000 && pid_ > 0 && !memory_; ++i) {
      if (auto e = dir.find(name_)) memory_.emplace(zpr::BoardMemory::open(*e));
      else std::this_thread::sleep_for(5ms);
    }
    for (int i = 0; i < 1000 && memory_; ++i) {
      if (memory_->ctlReady() && memory_->ctl().image_anchor &&
          memory_->loadAcquire32(memory_->ctl().image_anchor) == FPROBE_MAGIC) {
        probe_ = memory_->ctl().image_anchor;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    if (probe_) {
      host_.m = &*memory_;
      reader_.emplace(host_);
    }
  }
  ~FrameBoard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    reader_.reset();
    memory_.reset();
    (void)zpr::BoardDirectory(runtime_ / "boards").list();  // drops the killed board's entry and object
  }
  FrameBoard(const FrameBoard&) = delete;
  FrameBoard& operator=(const FrameBoard&) = delete;

  bool ready() const { return probe_ != 0; }
  const std::string& name() const { return name_; }
  const zpr::BoardMemory& memory() const { return *memory_; }
  std::string log() const {
    std::string text;
    if (FILE* f = fopen(log_.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text;
  }

  // ---- variables ----------------------------------------------------------------------
  std::uint32_t address(int variable) const {
    return memory_->loadAcquire32(probe_ + offsetof(frame_probe, variable) + 4u * static_cast<unsigned>(variable));
  }
  std::int32_t int32(int variable) const {
    return static_cast<std::int32_t>(memory_->loadAcquire32(address(variable)));
  }
  void setInt32(int variable, std::int32_t value) const {
    memory_->storeRelease32(address(variable), static_cast<std::uint32_t>(value));
    memory_->ringDoorbell();
  }
  double real(int variable) const { return asDouble(memory_->read64(address(variable))); }
  void setReal(int variable, double value) const {
    std::uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    memory_->write64(address(variable), bits);
  }
  // Through a pointer variable of the frame (currentTime, pMbi_TIMERA_TCnt).
  double realAt(int pointer_variable) const {
    return asDouble(memory_->read64(memory_->read32(address(pointer_variable))));
  }
  void setRealAt(int pointer_variable, double value) const {
    std::uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    memory_->write64(memory_->read32(address(pointer_variable)), bits);
  }
  void setByte(int variable, std::uint8_t value) const { memory_->write8(address(variable), value); }
  std::int32_t kernelIdle() const {
    return static_cast<std::int32_t>(memory_->read32(memory_->read32(address(FPV_KERNEL_STATUS_PTR))));
  }

  // ---- requests of the probe ----------------------------------------------------------
  void requestOverrun() const { memory_->storeRelease32(probe_ + offsetof(frame_probe, overrun_request), 1); }
  void requestLongStep(std::uint32_t ticks) const {
    memory_->storeRelease32(probe_ + offsetof(frame_probe, long_step_request), ticks);
  }
  void requestError(std::uint32_t number) const {
    memory_->storeRelease32(probe_ + offsetof(frame_probe, error_request), number);
  }

  // ---- the call log ---------------------------------------------------------------------
  std::vector<int> events() const {
    std::uint32_t n = memory_->loadAcquire32(probe_ + offsetof(frame_probe, event_count));
    std::vector<int> out;
    for (std::uint32_t i = 0; i < n && i < FPROBE_EVENTS; ++i)
      out.push_back(memory_->read8(probe_ + offsetof(frame_probe, events) + i));
    return out;
  }
  std::vector<int> eventsSince(size_t from) const {
    std::vector<int> all = events();
    return from < all.size() ? std::vector<int>(all.begin() + static_cast<long>(from), all.end()) : std::vector<int>{};
  }

  // ---- clock ------------------------------------------------------------------------------
  // Timer steps one at a time: a step counts as done when the board has taken its
  // interrupt and, while the kernel is in real-time mode, the model's update of that step
  // has finished. (A second expiry during a running step would be an overrun.)
  bool steps(std::uint32_t n) const {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t updates = updatesDone();
      bool running = kernelIdle() == 0;
      if (!memory_->waitSteps(memory_->requestSteps(1), 20s)) return false;
      if (!running) continue;
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (updatesDone() == updates)
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
  }
  // Waits until the background loop has finished n more passes.
  bool passes(std::uint32_t n) {
    std::uint32_t target = passesDone() + n;
    return waitFor([&] { return passesDone() >= target; });
  }
  std::uint32_t passesDone() const { return memory_->loadAcquire32(probe_ + offsetof(frame_probe, passes_done)); }
  std::uint32_t updatesDone() const { return memory_->loadAcquire32(probe_ + offsetof(frame_probe, updates_done)); }

  // ---- messages ---------------------------------------------------------------------------
  // Every message seen so far (the ring is polled whenever a wait polls).
  const std::vector<ktest::RingMessage>& messages() {
    if (reader_ && (reader_->ring_address() || reader_->attach()))
      for (auto& m : reader_->poll()) seen_.push_back(std::move(m));
    return seen_;
  }
  size_t count(int module, int number) {
    size_t n = 0;
    for (const auto& m : messages()) n += m.module == module && m.number == number;
    return n;
  }
  std::optional<ktest::RingMessage> find(int module, int number) {
    for (const auto& m : messages())
      if (m.module == module && m.number == number) return m;
    return std::nullopt;
  }
  std::uint32_t missed() const { return reader_ ? reader_->missed() : 0; }

  // Polls until done() holds or about ten seconds pass; the background loop sees the
  // host's writes within its next pass.
  template <typename F>
  bool waitFor(F done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      messages();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline || exited()) return done();
      memory_->ringDoorbell();
      std::this_thread::sleep_for(1ms);
    }
  }
  bool exited() const { return memory_->ownerGone(); }

  // Writes simState and waits until the frame has acted on it.
  bool request(int state) {
    setInt32(FPV_SIM_STATE, state);
    return waitFor([&] { return int32(FPV_LAST_SIM_STATE) == state; });
  }

  int stop() {
    if (memory_->requestStop(20s) != zpr::StopResult::Acknowledged) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  static double asDouble(std::uint64_t bits) {
    double v;
    memcpy(&v, &bits, sizeof v);
    return v;
  }
  fs::path runtime_;
  std::string name_;
  fs::path log_;
  pid_t pid_ = 0;
  std::optional<zpr::BoardMemory> memory_;
  std::uint32_t probe_ = 0;
  HostMemory host_{nullptr};
  std::optional<ktest::MessageRingReader<HostMemory>> reader_;
  std::vector<ktest::RingMessage> seen_;
};

}  // namespace frametest
