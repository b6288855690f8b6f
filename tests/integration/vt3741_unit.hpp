// A VT3741 board process started from a unit description, seen from a host process
// through its memory object: its section, image symbols, log, stop and exit status.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr_board_abi.h"
#include "zpr_vt3741_abi.h"
#include "board_name.hpp"

namespace vt3741_it {

using namespace std::chrono_literals;

inline bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// One unit: the board process with its description, its log and its memory mapped.
class Vt3741Unit {
 // The image to start.
 public:
  static inline std::string image = "";

 public:
  // The unit started alone with its description in ZPR_VT3741, or under the launcher with
  // the description's items (-u) when `launcher` is set.
  explicit Vt3741Unit(const std::string& tag, const std::string& description, const std::string& mode = "",
                      const std::vector<std::string>& launcher = {}, const std::vector<std::string>& extra_env = {})
      : name_(zpr::test::boardName("u" + tag)), log_("/tmp/zpr_" + name_ + ".log") {
    // The extra variables first: the first of a name counts, so they may replace the clock.
    std::vector<std::string> env = extra_env;
    env.push_back("ZPR_CLOCK=stepped");
    if (launcher.empty()) env.insert(env.end(), {"ZPR_BOARD=" + name_, "ZPR_VT3741=" + description});
    if (!mode.empty()) env.push_back("VT3741_IMAGE=" + mode);
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPR_BOARD=", 10) != 0 && std::strncmp(*e, "ZPR_VT3741=", 11) != 0) env.emplace_back(*e);
    std::vector<std::string> args = {image};
    if (!launcher.empty()) {
      args = {ZPR_BOARD_LAUNCHER, "-b", name_};
      for (const auto& i : launcher) args.insert(args.end(), {"-u", i});
      args.insert(args.end(), {"--", image});
    }
    std::string image = args[0];
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard output too: a unit left behind by a test that crashed would hold ctest's
    // pipe open, and ctest waits for it until the time limit.
    posix_spawn_file_actions_adddup2(&fa, 2, 1);
    if (posix_spawn(&pid_, image.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    within([&] { return map() || reaped(); }, 30s);
  }
  ~Vt3741Unit() {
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
  const std::string& name() const { return name_; }
  volatile std::uint32_t& word(std::uint32_t address) const {
    return *reinterpret_cast<volatile std::uint32_t*>(mem_ + (address & 0x1FFFFFFFu));
  }
  const zpr_vt3741_cfg& cfg() const { return *reinterpret_cast<const zpr_vt3741_cfg*>(mem_ + ZPR_VT3741_CFG); }
  volatile std::uint32_t& cfg_word(std::uint32_t offset) const { return word(ZPR_VT3741_CFG + offset); }
  std::uint32_t symbol(const char* s) const { return zpr::imageSymbol(image, s).value_or(0); }
  std::uint32_t at(const char* s, std::uint32_t index = 0) const { return word(symbol(s) + 4 * index); }
  bool stop() {
    word(ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD) = ZPR_STOP_REQUEST;
    ring();
    return within([&] { return word(ZPR_VT3626_CFG_BLOCK + ZPR_CFG_STOP_WORD) == ZPR_STOP_ACK; }, 20s);
  }
  void host_interrupt() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->host_irq_request, 1u, __ATOMIC_SEQ_CST);
    ring();
  }
  void step() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->step_request, 1u, __ATOMIC_SEQ_CST);
    ring();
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

 private:
  bool map() {
    int fd = shm_open(("/zpr." + name_).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    // An object the board has made but not yet sized would fault on the first access.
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
  void ring() {
    auto* c = reinterpret_cast<zpr_sim_ctl*>(mem_ + ZPR_SIM_CTL_PHYS);
    __atomic_add_fetch(&c->doorbell, 1u, __ATOMIC_SEQ_CST);
    syscall(SYS_futex, &c->doorbell, FUTEX_WAKE, 64, nullptr, nullptr, 0);
  }

  std::string name_, log_;
  pid_t pid_ = 0;
  int status_ = 0;
  std::uint8_t* mem_ = nullptr;
};


}  // namespace vt3741_it
