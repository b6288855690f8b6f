// VT6442 messages the slave sends on its own, against the board model on the stepped clock:
// a TX message's written data and an RQTX message's remote frame go out from their start
// time after the registration, then every repetition; counted by their processed
// notifications.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vt6442_fixture.h"

namespace {

class Vt6442Timed : public Vt6442Msg {};

TEST_F(Vt6442Timed, MessagesGoOutAtTheirStartAndRepetitionTimes) {
  struct Case {
    uint32_t kind;
    double start, repetition;
    std::vector<std::pair<uint64_t, uint32_t>> counts;  // board time after the registration (us), frames by then
  };
  const Case cases[] = {
      {VT6442_TX, 0.002, 0.001, {{1900, 0}, {2100, 1}, {3100, 2}, {5100, 4}}},
      {VT6442_RQTX, 0.002, 0.001, {{1900, 0}, {2100, 1}, {3100, 2}, {5100, 4}}},
      {VT6442_TX, 0.0, 0.0005, {{100, 1}, {1100, 3}}},               // from the registration on
      {VT6442_RQTX, 0.003, 0.0, {{2900, 0}, {3100, 1}, {9000, 1}}},  // once
      {VT6442_TX, 0.0, 0.0, {{10000, 0}}},                           // only when asked
  };
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  uint32_t id = 0x400;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.start << " " << c.repetition);
    ++id;
    // The answer to a request, and the receiver of the data frames, on the other channel.
    vt6442_can_msg_struct* rm = vt6442_can_msg_rm_register(ch1, 1, id, 0, 0, -1);
    vt6442_can_msg_struct* heard = vt6442_can_msg_rx_register(ch1, 1, id, 0, kAll, -1);
    ASSERT_TRUE(rm && heard);
    const int32_t data[2] = {0x5A, static_cast<int32_t>(id & 0xFF)};
    ASSERT_EQ(vt6442_can_msg_write(rm, 1, data), 0);
    sim_clock_set_read_increment(0);  // from here only the advances below move board time
    uint64_t elapsed_ns = 0;
    vt6442_can_msg_struct* m = c.kind == VT6442_TX
                                   ? vt6442_can_msg_tx_register(ch0, 2, id, 0, 0, -1, c.start, c.repetition, 0)
                                   : vt6442_can_msg_rqtx_register(ch0, 2, id, 0, 0, -1, c.start, c.repetition, 0);
    ASSERT_NE(m, nullptr);
    if (c.kind == VT6442_TX) { ASSERT_EQ(vt6442_can_msg_write(m, 2, data), 0); }
    ASSERT_EQ(vt6442_can_msg_proc_register(m), 0);
    for (const auto& [at_us, want] : c.counts) {
      SCOPED_TRACE(at_us);
      sim_clock_advance(at_us * 1000 - elapsed_ns);
      elapsed_ns = at_us * 1000;
      ASSERT_EQ(vt6442_can_msg_proc_request(m), 0);
      double time = 0;
      uint32_t count = 99;
      ASSERT_EQ(vt6442_can_msg_processed_read(m, &time, &count), 0);
      EXPECT_EQ(count, want);
    }
    if (c.kind == VT6442_TX && c.counts.back().second) {
      // The timed frames carry what was written.
      ASSERT_EQ(vt6442_can_msg_read(heard), 6);  // a list of depth 1: the newest
      EXPECT_EQ(heard->datalen, 2);
      EXPECT_EQ(heard->data[1], static_cast<int32_t>(id & 0xFF));
    }
    // Stopped for the next case: the board starts over.
    sim_clock_set_read_increment(1000);
    TearDown();
    SetUp();
    sim_xpb_vt6442_wire(kSlot, 0, 1);
  }
}

}  // namespace
