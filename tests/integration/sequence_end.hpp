// Waiting for a sequence of a cross-process test to end, with everything it printed.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "session.hpp"

namespace sequenceend {

// Its state once it has ended (or after `limit`), and all it printed on the way.
inline int finish(zprrun::EngineSession& session, zprrun::SequenceLink& link, std::string& printed,
                  std::chrono::seconds limit = std::chrono::seconds(120)) {
  using namespace std::chrono_literals;
  rt_sequence_state state{};
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    std::vector<std::string> texts;
    EXPECT_EQ(session.output(link, texts), 0);
    for (auto& t : texts) printed += t;
    EXPECT_EQ(session.state(link, state), 0);
    if (state == sesTerminated || state == sesError || state == sesStopped) break;
  }
  // What it printed before it ended may still be queued on the board, which sends one
  // message of standard output per background pass (any sequence's, in the order they
  // were printed), after the pass has answered its command. Two answers, then a read: that
  // read holds what the pass of the first answer sent. Three such rounds in a row with
  // nothing new: three passes found none of this sequence's messages left (these suites
  // have at most two sequences at a time).
  for (int empty = 0, rounds = 0; empty < 3 && rounds < 10000; ++rounds) {
    rt_sequence_state again{};
    EXPECT_EQ(session.state(link, again), 0);
    EXPECT_EQ(session.state(link, again), 0);
    std::vector<std::string> rest;
    EXPECT_EQ(session.output(link, rest), 0);
    empty = rest.empty() ? empty + 1 : 0;
    for (auto& t : rest) printed += t;
  }
  return state;
}

}  // namespace sequenceend
