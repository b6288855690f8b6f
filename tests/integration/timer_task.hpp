// The frame's timer task of a board image on the stepped clock, seen from a test through
// board memory: its state and run count through the frame's pointers to them, and whether
// the frame lets the timer release it yet. Tests step the model one step at a time, each
// after the last has ended (a step's interrupt during a running step would be an overrun).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "zpr/board_memory.hpp"

class TimerTask {
 public:
  // The image's symbols must hold pMbi_TIMERA_TState, pMbi_TIMERA_TCnt and lastSimState.
  TimerTask(const zpr::BoardMemory& m, const std::map<std::string, std::uint32_t>& sym)
      : m_(m),
        statePointer_(sym.at("pMbi_TIMERA_TState")),
        callsPointer_(sym.at("pMbi_TIMERA_TCnt")),
        simState_(sym.at("lastSimState")) {}

  // Until the frame has made the task and published its fields.
  bool found(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    for (const auto until = Clock::now() + wait; Clock::now() < until && !(state_ && calls_);
         std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      state_ = m_.read32(statePointer_);
      calls_ = m_.read32(callsPointer_);
    }
    return state_ && calls_;
  }
  // The task exists before the frame lets the timer release it: a step in between runs
  // nothing, and a wait for its run would last for ever. The frame's first background pass
  // after the start marks the simulation running.
  bool waitRunning(std::chrono::milliseconds wait = std::chrono::seconds(10)) const {
    constexpr std::uint32_t kSimRun = 2;
    for (const auto until = Clock::now() + wait; Clock::now() < until && m_.read32(simState_) != kSimRun;)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_.read32(simState_) == kSimRun;
  }
  double runs() const {
    double v;
    const std::uint64_t bits = m_.read64(calls_);
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  // Not running, and run at least `steps` times.
  bool doneWith(double steps) const { return m_.read32(state_) == 0 && runs() >= steps; }

 private:
  using Clock = std::chrono::steady_clock;
  const zpr::BoardMemory& m_;
  std::uint32_t statePointer_, callsPointer_, simState_;
  std::uint32_t state_ = 0, calls_ = 0;
};
