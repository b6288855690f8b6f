// The board process of the road tests: waiting for it to show in the runtime directory,
// reading its directory entry, and ending it and the test's other children.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace roadboard {

// A runtime directory of this process's own, /tmp/zpr-<tag>-<pid>, made afresh: boards of
// other runs come and go elsewhere.
inline std::filesystem::path makeRuntime(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() / ("zpr-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// Drops the entries and memory objects of the runtime's dead boards, then the directory.
inline void dropRuntime(const std::filesystem::path& runtime) {
  (void)zpr::BoardDirectory(runtime / "boards").list();
  std::filesystem::remove_all(runtime);
}

// The value of `key=` in the board's directory entry.
inline std::string entryValue(const std::string& entry, const std::string& key) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// The board's memory once `name` stands in the directory `boards` (about ten seconds at
// most); the name of its memory object in `shm` when given, before it is opened.
inline std::optional<zpr::BoardMemory> waitBoard(const std::filesystem::path& boards, const std::string& name,
                                                 std::string* shm = nullptr) {
  std::optional<zpr::BoardMemory> m;
  zpr::BoardDirectory dir(boards);
  for (int i = 0; i < 2000 && !m; ++i) {
    if (auto e = dir.find(name)) {
      if (shm) *shm = e->shm;
      m.emplace(zpr::BoardMemory::open(*e));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return m;
}

// Kills and reaps each child that was started (pid > 0).
inline void killAll(std::initializer_list<pid_t> children) {
  for (pid_t p : children)
    if (p > 0) {
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
}

// Sends the board `signal` and gives it ten seconds to end before it is killed.
inline void endBoard(pid_t board, int signal) {
  if (board <= 0) return;
  kill(board, signal);
  int status = 0;
  for (int i = 0; i < 2000 && waitpid(board, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(board, SIGKILL);
  waitpid(board, nullptr, WNOHANG);
}

}  // namespace roadboard
