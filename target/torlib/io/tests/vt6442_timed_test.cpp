// VT6442 messages the slave sends on its own, against the board model on the stepped clock:
// a TX message's written data and an RQTX message's remote frame go out from their start
// time after the registration, then every repetition; counted by their processed
// notifications. Messages put to sleep send, answer and take nothing until woken.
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

uint32_t frames_of(vt6442_can_msg_struct* m) {
  double time = 0;
  uint32_t count = 99;
  EXPECT_EQ(vt6442_can_msg_proc_request(m), 0);
  EXPECT_EQ(vt6442_can_msg_processed_read(m, &time, &count), 0);
  return count;
}

TEST_F(Vt6442Timed, SleepingMessagesNeitherSendNorTakeFrames) {
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  sim_clock_set_read_increment(0);  // only the advances below move board time
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(ch1, 1, 0x450, 0, kAll, -1);
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(ch0, 2, 0x450, 0, 0, -1, 0.0, 0.001, 0);  // from now on
  vt6442_can_msg_struct* rm = vt6442_can_msg_rm_register(ch1, 1, 0x451, 0, 0, -1);
  vt6442_can_msg_struct* rq = vt6442_can_msg_rqtx_register(ch0, 3, 0x451, 0, 0, -1, 0.0, 0.0, 0.0);
  ASSERT_TRUE(tx && rx && rm && rq);
  vt6442_can_msg_struct* answer = vt6442_can_msg_rqrx_register(rq, kAll, -1);
  ASSERT_NE(answer, nullptr);
  for (auto* m : {tx, rx}) ASSERT_EQ(vt6442_can_msg_proc_register(m), 0);
  const int32_t data[1] = {0x77};
  ASSERT_EQ(vt6442_can_msg_write(rm, 1, data), 0);
  sim_clock_advance(1500000);  // sent at 0 and 1 ms
  EXPECT_EQ(frames_of(tx), 2u);
  ASSERT_EQ(vt6442_can_msg_sleep(tx), 0);
  sim_clock_advance(3000000);
  EXPECT_EQ(frames_of(tx), 2u);
  ASSERT_EQ(vt6442_can_msg_wakeup(tx), 0);
  EXPECT_EQ(frames_of(tx), 2u);  // what it slept through is not sent late
  sim_clock_advance(1000000);    // 5 ms
  EXPECT_EQ(frames_of(tx), 3u);
  EXPECT_EQ(frames_of(rx), 3u);

  // A sleeping receiver takes nothing, a sleeping remote message does not answer.
  ASSERT_EQ(vt6442_can_msg_sleep(rx), 0);
  ASSERT_EQ(vt6442_can_msg_sleep(rm), 0);
  sim_clock_advance(1000000);
  EXPECT_EQ(frames_of(rx), 3u);
  ASSERT_EQ(vt6442_can_msg_trigger(rq, 0.0), 0);
  sim_clock_advance(500000);
  EXPECT_EQ(vt6442_can_msg_read(answer), 5);
  ASSERT_EQ(vt6442_can_msg_wakeup(rm), 0);
  // A sleeping request sends no remote frame until activated.
  ASSERT_EQ(vt6442_can_msg_sleep(rq), 0);
  ASSERT_EQ(vt6442_can_msg_trigger(rq, 0.0), 0);
  sim_clock_advance(500000);
  EXPECT_EQ(vt6442_can_msg_read(answer), 5);
  ASSERT_EQ(vt6442_can_msg_rqtx_activate(rq), 0);
  ASSERT_EQ(vt6442_can_msg_trigger(rq, 0.0), 0);
  sim_clock_advance(500000);
  ASSERT_EQ(vt6442_can_msg_read(answer), 0);
  EXPECT_EQ(answer->data[0], 0x77);

  // A channel's messages all asleep and awake again.
  ASSERT_EQ(vt6442_can_msg_wakeup(rx), 0);
  ASSERT_EQ(vt6442_can_channel_all_sleep(ch0), 0);
  const uint32_t before = frames_of(rx);
  sim_clock_advance(3000000);
  EXPECT_EQ(frames_of(rx), before);
  ASSERT_EQ(vt6442_can_channel_all_wakeup(ch0), 0);
  sim_clock_advance(1000000);
  EXPECT_EQ(frames_of(rx), before + 1);
  sim_clock_set_read_increment(1000);
}

// Sends and triggers with a delay go out that long after the command, the frame's stamp
// after it; without one at once.
TEST_F(Vt6442Timed, DelayedSendsGoOutAfterTheirDelay) {
  enum How { kSendId, kSend, kTriggerTx, kTriggerRqtx };
  struct Case {
    How how;
    double delay;
  };
  const Case cases[] = {{kSendId, 0.002}, {kSend, 0.002}, {kTriggerTx, 0.002}, {kTriggerRqtx, 0.002}, {kSendId, 0.0}};
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  sim_clock_set_read_increment(0);  // only the advances below move board time
  uint32_t id = 0x480;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.how << " " << c.delay);
    ++id;
    vt6442_can_msg_struct* heard = vt6442_can_msg_rx_register(ch1, 1, id, 0, kAll, -1);
    vt6442_can_msg_struct* rm = vt6442_can_msg_rm_register(ch1, 1, id, 0, 0, -1);
    vt6442_can_msg_struct* m = c.how == kTriggerRqtx ? vt6442_can_msg_rqtx_register(ch0, 2, id, 0, 0, -1, 0, 0, 0)
                                                     : vt6442_can_msg_tx_register(ch0, 2, id, 0, 0, -1, 0, 0, 0);
    ASSERT_TRUE(heard && rm && m);
    vt6442_can_msg_struct* answer = c.how == kTriggerRqtx ? vt6442_can_msg_rqrx_register(m, kAll, -1) : heard;
    ASSERT_NE(answer, nullptr);
    const int32_t data[2] = {0x33, 0x44};
    ASSERT_EQ(vt6442_can_msg_write(c.how == kTriggerRqtx ? rm : m, 2, data), 0);
    const double sent_at = sim_xpb_vt6442_ticks(kSlot) * 8e-8;
    switch (c.how) {
      case kSendId: ASSERT_EQ(vt6442_can_msg_send_id(m, id, 2, data, c.delay), 0); break;
      case kSend: ASSERT_EQ(vt6442_can_msg_send(m, 2, data, c.delay), 0); break;
      case kTriggerTx:
      case kTriggerRqtx: ASSERT_EQ(vt6442_can_msg_trigger(m, c.delay), 0); break;
    }
    if (c.delay > 0) {
      sim_clock_advance(static_cast<uint64_t>(c.delay * 1e9) - 100000);
      EXPECT_EQ(vt6442_can_msg_read(answer), 5);
    }
    sim_clock_advance(1000000);
    ASSERT_EQ(vt6442_can_msg_read(answer), 0);
    EXPECT_EQ(answer->datalen, 2);
    EXPECT_EQ(answer->data[1], 0x44);
    EXPECT_GE(answer->timestamp, sent_at + c.delay);
    EXPECT_LT(answer->timestamp, sent_at + c.delay + 0.001);
  }
  sim_clock_set_read_increment(1000);
}

}  // namespace
