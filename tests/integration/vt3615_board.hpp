// One VT3615 board for a host-side test: the launcher with a VT3615 description on the
// stepped clock, its log, and the board's memory mapped as soon as the launcher has made
// it; the image's symbols, the host's start and stop, steps of the clock.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_vt3615_abi.h"
#include "board_name.hpp"

namespace vt3615test {

using namespace std::chrono_literals;

inline bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// The board's memory stays mapped after the launcher has ended and removed its name.
class Vt3615Board {
 public:
  // `slots`: the boards on its bus, as the launcher's "-s" items ("9=VT583").
  Vt3615Board(const std::string& tag, const std::vector<std::string>& items, const std::vector<std::string>& env = {},
              const std::vector<std::string>& slots = {})
      : name_(zpr::test::boardName("v" + tag)), log_("/tmp/zpr_" + name_ + ".log") {
    std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-b", name_};
    for (const auto& i : items) args.insert(args.end(), {"-p", i});
    for (const auto& s : slots) args.insert(args.end(), {"-s", s});
    args.insert(args.end(), {"--", ZPR_VT3615_IMAGE});
    std::vector<std::string> all = {"ZPR_CLOCK=stepped"};
    all.insert(all.end(), env.begin(), env.end());
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : all) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    within([&] { return map() || reaped(); }, 30s);
  }
  ~Vt3615Board() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (!exited(20s)) kill(pid_, SIGKILL), waitpid(pid_, nullptr, 0);
    }
    if (mem_) munmap(mem_, ZPR_VT3626_PHYS_SIZE);
    shm_unlink(("/zpr." + name_).c_str());
    std::remove((zpr::BoardDirectory::runtimeDir() / "boards" / name_).c_str());
    std::remove((zpr::BoardDirectory::runtimeDir() / "flash" / (name_ + ".img")).c_str());
    std::remove(log_.c_str());
  }

  bool mapped() const { return mem_ != nullptr; }
  volatile std::uint32_t& word(std::uint32_t address) const {
    return *reinterpret_cast<volatile std::uint32_t*>(mem_ + (address & 0x1FFFFFFFu));
  }
  volatile std::uint32_t& cfg(std::uint32_t offset) const { return word(ZPR_VT3615_CFG + offset); }
  std::uint32_t symbol(const char* s) const { return zpr::imageSymbol(ZPR_VT3615_IMAGE, s).value_or(0); }
  std::uint32_t at(const char* s, std::uint32_t index = 0) const { return word(symbol(s) + 4 * index); }
  std::vector<std::uint32_t> trace() const {
    std::vector<std::uint32_t> t;
    for (std::uint32_t i = 0; i < at("vt3615_boot_trace_count") && i < 16; ++i) t.push_back(at("vt3615_boot_trace", i));
    return t;
  }
  void start() { cfg(4) = ZPR_VT3615_START_REQUEST; }
  bool running() const { return cfg(0) == ZPR_VT3615_BS_RUNNING && zpr::BoardDirectory().find(name_).has_value(); }
  bool stop() {
    cfg(ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    ring();
    return within([&] { return cfg(ZPR_CFG_STOP_WORD) == ZPR_STOP_ACK; }, 20s);
  }
  // One step of the stepped clock: the next expiry of any timer.
  void step() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->step_request, 1u, __ATOMIC_SEQ_CST);
    ring();
  }
  // n steps, waited for unless `wait` is false (a stop turns the interrupts off, and the
  // steps after it are not taken).
  bool steps(std::uint32_t n, bool wait = true) {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    const std::uint32_t target = __atomic_add_fetch(&c->step_request, n, __ATOMIC_SEQ_CST);
    ring();
    return !wait || within([&] {
      return static_cast<std::int32_t>(__atomic_load_n(&c->step_done, __ATOMIC_SEQ_CST) - target) >= 0;
    }, 60s);
  }
  // Wakes the board's loop for what the host has written.
  void ring() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
  }
  bool exited(std::chrono::milliseconds limit) {
    return within([&] { return reaped(); }, limit);
  }
  int code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  std::string log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const std::string& name() const { return name_; }

 private:
  bool map() {
    int fd = shm_open(("/zpr." + name_).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    // The launcher sizes the object after making it: a mapping before that would fault.
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(ZPR_VT3626_PHYS_SIZE)) {
      close(fd);
      return false;
    }
    void* p = mmap(nullptr, ZPR_VT3626_PHYS_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return false;
    mem_ = static_cast<std::uint8_t*>(p);
    return true;
  }
  bool reaped() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }
  std::string name_, log_;
  pid_t pid_ = 0;
  int status_ = 0;
  std::uint8_t* mem_ = nullptr;
};

// A helper process with its output into log; its pid, or 0.
inline pid_t spawn_logged(std::vector<std::string> args, const std::string& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace vt3615test
