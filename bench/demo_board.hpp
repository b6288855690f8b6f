// What the benchmarks on a real-time demo board share: finding the board once it is up,
// ending it and its runtime directory, the median of the rounds and the load they ran under.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zpr/board_directory.hpp"
#include "zpr/board_memory.hpp"

namespace demoboard {

// The host's load averages (1, 5, 15 minutes) as /proc/loadavg gives them: what a figure
// was measured under, printed beside it.
inline std::string loadAverage() {
  double l[3] = {-1, -1, -1};
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &l[0], &l[1], &l[2]) != 3) l[0] = -1;
    std::fclose(f);
  }
  char text[64];
  std::snprintf(text, sizeof text, "load %.1f %.1f %.1f", l[0], l[1], l[2]);
  return text;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The board's memory once its directory entry under runtime is there (about 10 s at most).
inline std::optional<zpr::BoardMemory> find(const std::filesystem::path& runtime, const std::string& name) {
  std::optional<zpr::BoardMemory> m;
  zpr::BoardDirectory dir(runtime / "boards");
  for (int i = 0; i < 2000 && !m; ++i) {
    if (auto e = dir.find(name)) m.emplace(zpr::BoardMemory::open(*e));
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return m;
}

// Asks the board to stop, waits for its process and removes the runtime directory.
inline void end(std::optional<zpr::BoardMemory>& m, pid_t board, const std::filesystem::path& runtime) {
  if (m) m->requestStop(std::chrono::seconds(20));
  m.reset();
  if (board > 0) {
    // After its stop answer the board removes its memory object and directory entry and
    // ends: it is given the time for that before it is killed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(board, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        kill(board, SIGKILL);
        waitpid(board, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  std::filesystem::remove_all(runtime);
}

}  // namespace demoboard
