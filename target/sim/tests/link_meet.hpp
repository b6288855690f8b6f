// The board side of a pair on one fibre, for tests: a wait bounded in real time, and a
// meeting point of the two boards on word `word` of a port's link page 15 (each writes how
// often it has come there and waits until the other has come as often).
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "vtvl.h"

namespace linkpair {

template <typename F>
bool within(F done, int seconds = 60) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

inline bool meet(unsigned port, unsigned word = 0) {
  static uint32_t steps;
  ++steps;
  vtvl_write32(port, 15, word, steps);
  return within([port, word] { return vtvl_read32(port, 15, word) >= steps; });
}

}  // namespace linkpair
