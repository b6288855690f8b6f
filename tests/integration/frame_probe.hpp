// What the overrun tests read of a running board image, whatever its type (a board wrapper
// with word(), at(), log() and name()): the frame's timer-task call count, the simulator's
// control block, zprboard's stats of the board and how often a text stands in its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "zpr_board_abi.h"

namespace frameprobe {

template <class Board>
bool inLog(const Board& b, std::string_view text) {
  return b.log().find(text) != std::string::npos;
}

// The frame is up once the timer task's state is published and RUN was reported (each
// within 30 s).
template <class Board>
bool frameUp(const Board& b) {
  auto within = [](auto done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  return within([&] { return b.mapped() && b.at("pMbi_TIMERA_TState") != 0; }) &&
         within([&] { return inLog(b, "Simulation state: RUN"); });
}

template <class Board>
double timerTaskCalls(const Board& b) {
  const std::uint32_t at = b.at("pMbi_TIMERA_TCnt");
  const std::uint64_t bits = b.word(at) | static_cast<std::uint64_t>(b.word(at + 4)) << 32;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

template <class Board>
const zpr_sim_ctl& simCtl(const Board& b) {
  return *reinterpret_cast<const zpr_sim_ctl*>(const_cast<std::uint32_t*>(&b.word(ZPR_SIM_CTL_PHYS)));
}

// `zprboard stats <board>` as it prints (zprboard from the build, ZPRBOARD_EXE).
inline std::string stats(const std::string& board) {
  std::string out;
  if (FILE* p = popen(("'" ZPRBOARD_EXE "' stats " + board + " 2>&1").c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

template <class Board>
std::size_t countInLog(const Board& b, std::string_view text) {
  const std::string log = b.log();
  std::size_t n = 0;
  for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// The control block after one host stall of 3.5 periods of 1 ms, whose owed ticks were
// three overruns.
inline void expectOneStallOfThreeAndAHalfPeriods(const zpr_sim_ctl& c) {
  EXPECT_EQ(c.host_stalls, 1u);
  EXPECT_EQ(c.host_stall_worst_ns, 3500000u);
  EXPECT_EQ(c.host_stall_total_ns, 3500000u);
  EXPECT_EQ(c.overruns_in_stall, 3u);
  EXPECT_GE(c.step_overruns, 3u);
  EXPECT_EQ(c.step_worst_lateness_ns, 3500000u);
}

}  // namespace frameprobe
