// Waiting for a sequence of a cross-process test to end, with everything it printed.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.hpp"

namespace sequenceend {

// Its state once it has ended (or after two minutes), and all it printed on the way.
inline int finish(zprrun::EngineSession& session, zprrun::SequenceLink& link, std::string& printed) {
  using namespace std::chrono_literals;
  rt_sequence_state state{};
  for (auto until = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::vector<std::string> texts;
    EXPECT_EQ(session.output(link, texts), 0);
    for (auto& t : texts) printed += t;
    EXPECT_EQ(session.state(link, state), 0);
    if (state == sesTerminated || state == sesError || state == sesStopped) break;
  }
  // What the sequence printed just before it ended may come after the last read.
  std::vector<std::string> rest;
  EXPECT_EQ(session.output(link, rest), 0);
  for (auto& t : rest) printed += t;
  return state;
}

}  // namespace sequenceend
