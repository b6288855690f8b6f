// A VT3741 process with its USB controller's stick, seen from a host process: the unit
// started with a runtime directory and stick of its own and bound to this process's life,
// its memory reached once its directory entry is there, the stick reader run as a process
// of its own with a bound, and the recorder's registry entry 0x1210 walked in the section.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_frame.hpp"
#include "zpr/board_memory.hpp"
#include "zpr_board_abi.h"
#include "zpr_usbflrec_abi.h"
#include "zpr_vt3741_abi.h"

namespace usbstick_it {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child that dies with this process (a test killed at its time limit leaves no unit
// behind), its standard output to `out` and its standard error to `err` when given.
inline pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int out, int err) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid != 0) return pid < 0 ? 0 : pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);
  if (out >= 0) dup2(out, 1);
  if (err >= 0) dup2(err, 2);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// A program's exit status (-1: not started, killed, or still running after `limit`, then
// killed) and its standard output.
inline std::pair<int, std::string> run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 60s) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const pid_t pid = spawn(args, env, out[1], -1);
  close(out[1]);
  std::string text;
  const auto until = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (pid <= 0) return {-1, text};
  if (timed_out) {
    kill(pid, SIGKILL);
    text += "\n(" + args[0] + " killed after " + std::to_string(limit.count()) + " ms)";
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return {-1, text};
  return {!timed_out && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

inline std::vector<std::vector<std::string>> rows_of(const std::string& dump) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::istringstream l(line);
    for (std::string c; std::getline(l, c, '\t');) cells.push_back(c);
    rows.push_back(cells);
  }
  return rows;
}

// One unit running `image` on the stepped clock, with its own runtime directory (a fresh
// name, so that no board left by an earlier process of the same pid is taken for it) and
// its stick in that directory.
class StickUnit {
 public:
  StickUnit(const std::string& image, const std::string& tag, const std::string& stick_items,
            const std::vector<std::string>& extra_env = {})
      : image_(image) {
    std::string tmpl = (fs::temp_directory_path() / ("zpr_" + tag + "XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    const std::string made = dir_.filename().string();
    name_ = tag.substr(0, 2) + made.substr(made.size() - 6);  // within a board name's 8 characters
    stick_ = dir_ / "stick.img";
    std::vector<std::string> env = {"ZPR_CLOCK=stepped", "ZPR_BOARD=" + name_, "ZPR_RUNTIME_DIR=" + dir_.string(),
                                    "ZPR_USBSTICK=file=" + stick_.string() + stick_items};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "ZPR_", 4) != 0) env.emplace_back(*e);
    const int log = open((dir_ / "board.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Its output too: a unit holding the test's standard output would keep ctest waiting.
    pid_ = spawn({image_}, env, log, log);
    if (log >= 0) close(log);
    // The entry is written once the board's memory is in place.
    const zpr::BoardDirectory boards(dir_ / "boards");
    within(
        [&] {
          if (reaped()) return true;
          auto e = boards.find(name_);
          if (!e) return false;
          try {
            mem_.emplace(zpr::BoardMemory::open(*e));
          } catch (const zpr::BoardError&) {
            return false;
          }
          return true;
        },
        30s);
  }
  ~StickUnit() {
    if (pid_ > 0 && mem_) stop();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    mem_.reset();
    if (!name_.empty()) shm_unlink(("/zpr." + name_).c_str());
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  StickUnit(const StickUnit&) = delete;
  StickUnit& operator=(const StickUnit&) = delete;

  bool mapped() const { return mem_.has_value(); }
  const zpr::BoardMemory& memory() const { return *mem_; }
  const fs::path& stick() const { return stick_; }
  std::string log() const { return slurp(dir_ / "board.log"); }
  std::string entry() const { return slurp(dir_ / "boards" / name_); }
  std::uint32_t word(std::uint32_t address) const { return mem_->loadAcquire32(address); }
  void bytes(std::uint32_t address, void* to, std::size_t n) const {
    mem_->read(address, {static_cast<std::byte*>(to), n});
  }
  std::uint32_t address(const char* s) const {
    auto it = symbols_.find(s);
    if (it == symbols_.end()) it = symbols_.emplace(s, zpr::imageSymbol(image_, s).value_or(0)).first;
    return it->second;
  }
  std::uint32_t at(const char* s) const { return word(address(s)); }
  // The data FIFO emptied by the controller: all the board wrote is on the stick, with the
  // clock standing still (the controller keeps the rate for what the last step wrote).
  bool drained(std::chrono::milliseconds limit) const {
    const std::uint32_t f = ZPR_USBFLREC_DATA_FIFO;
    return within([&] { return word(f) == word(f + 4); }, limit);
  }
  // The stick's header as the controller last wrote it (bytes used, recordings).
  std::optional<zpr_usbstick_header> stick_header() const {
    zpr_usbstick_header h{};
    std::ifstream in(stick_, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) return std::nullopt;
    return h;
  }
  // What a failed wait reports: the data FIFO's counts and the stick's header.
  std::string state() const {
    const std::uint32_t f = ZPR_USBFLREC_DATA_FIFO;
    std::string s = "data FIFO written " + std::to_string(word(f)) + " read " + std::to_string(word(f + 4));
    if (const auto h = stick_header())
      s += ", stick used " + std::to_string(h->used) + " of " + std::to_string(h->size) + " in " +
           std::to_string(h->recordings) + " recordings";
    else
      s += ", no stick header";
    return s + "\n";
  }
  // The stop request answered and the process ended with status 0, within 20 s.
  bool stop() {
    if (mem_) mem_->requestStop(20s);
    const bool ended = within([&] { return reaped(); }, 20s);
    return ended && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  bool reaped() {
    if (pid_ <= 0) return true;
    if (waitpid(pid_, &status_, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }

  std::string image_;
  fs::path dir_, stick_;
  std::string name_;
  pid_t pid_ = 0;
  int status_ = 0;
  std::optional<zpr::BoardMemory> mem_;
  mutable std::map<std::string, std::uint32_t> symbols_;
};

// The registry entry `id` at the top level of the unit's registry, walked from the header
// in the configuration section as the controller walks it: its board address, or 0.
inline std::uint32_t registry_entry(const StickUnit& u, std::uint32_t id) {
  const std::uint32_t header = ZPR_VT3741_CFG + ZPR_VT3741_VCM_HEADER;
  if (u.word(header + 4 * ZPR_VCM_HDR_VALID) != ZPR_VCM_VALID) return 0;
  for (std::uint32_t off = u.word(header + 4 * ZPR_VCM_HDR_ROOT), n = 0; off && n < 1000; ++n) {
    if (u.word(ZPR_VT3741_CFG + off) == id) return ZPR_VT3741_CFG + off;
    off = u.word(ZPR_VT3741_CFG + off + 4 * ZPR_VCM_E_CHAIN);
  }
  return 0;
}

// Entry 0x1210 byte for byte (status 0, version 1.0.0 type 15, "USB Flight Recorder" with
// zeros after it, a 24-byte block) and its block equal to `admin` and to the image's own
// admin record.
inline void expect_recorder_entry(const StickUnit& u, const std::uint32_t (&admin)[6]) {
  const std::uint32_t found = registry_entry(u, ZPR_USBFLREC_VCM_ID);
  ASSERT_NE(found, 0u) << "no registry entry 0x1210";
  std::uint32_t e[ZPR_VCM_E_WORDS];
  u.bytes(found, e, sizeof e);
  EXPECT_EQ(e[1], 0u);                           // status
  EXPECT_EQ(e[ZPR_VCM_E_VERSION], 0x0100000Fu);  // 1.0.0, type 15
  EXPECT_EQ(e[ZPR_VCM_E_VERSION + 1], 0u);
  EXPECT_EQ(e[ZPR_VCM_E_SIZE], 24u);
  char name[32] = {};
  std::memcpy(name, &e[ZPR_VCM_E_NAME], 32);
  EXPECT_STREQ(name, "USB Flight Recorder");
  EXPECT_EQ(std::memcmp(name + 19, std::string(13, '\0').data(), 13), 0);
  std::uint32_t block[6], own[6];
  u.bytes(ZPR_VT3741_CFG + e[ZPR_VCM_E_DATA], block, sizeof block);
  u.bytes(u.address("vtflrec_usb_admin"), own, sizeof own);
  EXPECT_EQ(std::memcmp(block, admin, 24), 0) << std::hex << block[4] << " " << block[5];
  EXPECT_EQ(std::memcmp(own, admin, 24), 0);
}

}  // namespace usbstick_it
