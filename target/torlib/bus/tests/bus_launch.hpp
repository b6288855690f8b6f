// Cores of one board for the bus tests: the board launcher starts this executable once per
// core, each running one disabled case; the cores meet in the scratch words of the board's
// base-module object and say what they saw on their standard output.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "zpr_basemod_abi.h"
#include "zpr_xpb_sim.h"

extern char** environ;

namespace bustest {

inline volatile uint32_t& scratch(unsigned i) {
  return *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(sim_basemod_object()) + ZPR_BM_SCRATCH + 4 * i);
}

// Counts this core in at word w and waits (bounded, in real time) for all cores.
inline bool meet(unsigned w) {
  __atomic_add_fetch(&scratch(w), 1u, __ATOMIC_ACQ_REL);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (__atomic_load_n(&scratch(w), __ATOMIC_ACQUIRE) < sim_basemod_cores()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits (bounded) until scratch word w is non-zero.
inline bool wait_for(unsigned w) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!__atomic_load_n(&scratch(w), __ATOMIC_ACQUIRE)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

inline void say(const std::string& line) {
  std::string l = line + "\n";
  ssize_t n = write(1, l.data(), l.size());
  (void)n;
}

struct Launch {
  int exit_code = -1;
  std::string out;
};

// Starts `cores` cores of a board with the given slot items ("3=VT6230"), each running
// the disabled test Core.<child> of this executable; `options` are the launcher's further
// options ("-p", "restarts = 0" for a VT3615's boot firmware).
inline Launch launch(unsigned cores, const std::vector<std::string>& slots, const std::string& child,
                     const std::vector<std::string>& options = {}) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  std::vector<std::string> args = {ZPR_BOARD_LAUNCHER, "-n", std::to_string(cores)};
  args.insert(args.end(), options.begin(), options.end());
  for (const auto& s : slots) {
    args.push_back("-s");
    args.push_back(s);
  }
  for (const char* a : {"--", static_cast<const char*>(self), "--gtest_also_run_disabled_tests"}) args.push_back(a);
  args.push_back("--gtest_filter=Core." + child);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Launch r;
  int p[2];
  if (pipe(p) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], 1);
  posix_spawn_file_actions_adddup2(&actions, p[1], 2);
  posix_spawn_file_actions_addclose(&actions, p[0]);
  pid_t pid;
  int rc = posix_spawn(&pid, ZPR_BOARD_LAUNCHER, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(p[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t got;
    while ((got = read(p[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  }
  close(p[0]);
  return r;
}

inline std::vector<std::smatch> lines(const std::string& out, const std::regex& re) {
  std::vector<std::smatch> found;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    found.push_back(*it);
  return found;
}

}  // namespace bustest
