// One run of the road sequence as a road saw it, the run over BUS on the same board, and the
// check that the network road saw what the BUS road sees.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sequence_end.hpp"
#include "session.hpp"

namespace roadseen {

struct Seen {
  int state = -1;
  std::string printed;
  std::string type, value, traceback;
};

// The sequence of the archive run over BUS in the session with the argument, then removed.
inline void overBus(zprrun::EngineSession& session, const char* archive, const std::vector<std::uint8_t>& none,
                    const std::vector<std::uint8_t>& argument, Seen& bus) {
  zprrun::SequenceLink link;
  int engine = 1;
  ASSERT_EQ(session.create(archive, none, "road", scPreComputation, 0, link, engine), 0);
  ASSERT_EQ(engine, 0);
  ASSERT_EQ(session.run(link, argument), 0);
  bus.state = sequenceend::finish(session, link, bus.printed);
  rt_sequence_exception e{};
  EXPECT_EQ(session.exception(link, e), 0);
  bus.type = e.type, bus.value = e.value, bus.traceback = e.traceback;
  EXPECT_EQ(session.remove(link), 0);
}

struct Same {
  const char* what;
  std::string a, b;
};

// The network road's run is the road sequence's with the argument 'net', and the same as the
// BUS road's; more: what else both roads saw.
inline void expectSame(const Seen& net, const Seen& bus, std::initializer_list<Same> more = {}) {
  EXPECT_EQ(net.state, sesError);
  EXPECT_EQ(net.printed, "qlnet: argument 'net'");
  EXPECT_NE(net.value.find("qlnet road: gain 3.25"), std::string::npos) << net.value;
  const Same same[] = {
      {"state", std::to_string(net.state), std::to_string(bus.state)},
      {"printed", net.printed, bus.printed},
      {"exception type", net.type, bus.type},
      {"exception value", net.value, bus.value},
      {"traceback", net.traceback, bus.traceback},
  };
  for (const auto& s : same) EXPECT_EQ(s.a, s.b) << s.what;
  for (const auto& s : more) EXPECT_EQ(s.a, s.b) << s.what;
}

}  // namespace roadseen
