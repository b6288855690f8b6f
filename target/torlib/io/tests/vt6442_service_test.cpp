// VT6442 services queue against the board model, on the stepped clock: channel values on
// request as the controller goes bus-off and back, words of the slave's data RAM both
// ways, the slave's error state of a queue.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vt6442_fixture.h"

namespace {

class Vt6442Service : public Vt6442Msg {
 protected:
  // The registrations the slave took on a channel since the last clear: {entry, function, n, params}.
  static std::vector<std::vector<uint32_t>> registrations(uint32_t channel) {
    std::vector<sim_vt6442_command> log(SIM_VT6442_LOG);
    log.resize(sim_xpb_vt6442_commands(kSlot, log.data(), SIM_VT6442_LOG));
    std::vector<std::vector<uint32_t>> out;
    for (const auto& c : log)
      if (c.channel == channel && c.header == 0x8002u) out.emplace_back(c.words, c.words + c.n);
    return out;
  }
};

TEST_F(Vt6442Service, ValuesFollowTheChannelIntoBusOffAndBack) {
  // Channel 2 at 500 k sends to channel 3 at 250 k on one wire: bus-off after 32 attempts.
  vt6442_can_channel_struct *fast = nullptr, *slow = nullptr;
  ASSERT_NO_FATAL_FAILURE(wire_rate_mismatch(-1, fast, slow));
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(fast, 2, 0x42, 0, 0, -1, 0, 0, 0);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(slow, 3, 0x42, 0, kAll, -1);
  ASSERT_TRUE(tx && rx);

  // Bus state, TEC, frames sent, bit rate, a value the stand-in has none for, bit 25's halves.
  const uint32_t flags = 1u | 1u << 1 | 1u << 3 | 1u << 7 | 1u << 12 | 1u << 25;
  sim_xpb_vt6442_commands_clear(kSlot);
  vt6442_can_service_struct* svc = vt6442_can_service_register(fast, flags);
  vt6442_can_service_struct* raw = vt6442_can_service_register(fast, VT6442_SERVICE_RAW | 3u << 8 | 1u);
  ASSERT_TRUE(svc && raw);
  EXPECT_EQ(svc->queue, 6u);
  EXPECT_EQ(registrations(6), (std::vector<std::vector<uint32_t>>{
                                  {static_cast<uint32_t>(svc->entry), 101, 2, 2, flags},
                                  {static_cast<uint32_t>(raw->entry), 42, 2, 2, 3},
                              }));

  EXPECT_EQ(vt6442_can_service_read(svc), 5);  // nothing asked yet
  ASSERT_EQ(vt6442_can_service_request(svc), 0);
  ASSERT_EQ(vt6442_can_service_read(svc), 0);
  EXPECT_EQ(svc->value[0], 0u);
  EXPECT_EQ(svc->value[1], 0u);
  EXPECT_EQ(svc->value[7], 500000u);
  EXPECT_EQ(vt6442_can_service_read(svc), 5);  // read once

  const int32_t data[2] = {1, 2};
  ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x42, 2, data, 0), 0);
  ASSERT_EQ(sim_xpb_vt6442_channel_state(kSlot, 2, nullptr, nullptr), 2);
  svc->value[2] = 0xAAAAu;  // not selected: left as it is
  ASSERT_EQ(vt6442_can_service_request(svc), 0);
  ASSERT_EQ(vt6442_can_service_request(raw), 0);
  ASSERT_EQ(vt6442_can_service_read(svc), 0);
  ASSERT_EQ(vt6442_can_service_read(raw), 0);
  EXPECT_EQ(svc->value[0], 2u);  // bus-off
  EXPECT_EQ(svc->value[1], 256u);
  EXPECT_EQ(svc->value[2], 0xAAAAu);
  EXPECT_EQ(svc->value[3], 0u);  // nothing got through
  EXPECT_EQ(svc->value[8], 0u);
  EXPECT_EQ(svc->value[19], 0x80u);
  EXPECT_EQ(svc->value[20], 255u);
  EXPECT_EQ(raw->value[19], 0x80u);
  EXPECT_EQ(raw->value[20], 255u);
  EXPECT_EQ(raw->value[0], 0u);  // the raw form keeps only the raw words

  // Back after the bus-off return, at one rate: active again, one frame sent.
  ASSERT_EQ(vt6442_can_channel_BOff_return(fast), 0);
  (void)sim_xpb_vt6442_channel_state(kSlot, 2, nullptr, nullptr);
  sim_clock_advance(3000000);
  ASSERT_EQ(vt6442_can_channel_set(slow, 106, 500000), 0);
  ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x42, 2, data, 0), 0);
  ASSERT_EQ(vt6442_can_msg_read(rx), 0);
  ASSERT_EQ(vt6442_can_service_request(svc), 0);
  ASSERT_EQ(vt6442_can_service_read(svc), 0);
  EXPECT_EQ(svc->value[0], 0u);
  EXPECT_EQ(svc->value[19], 0u);
  EXPECT_EQ(svc->value[3], 1u);
  EXPECT_EQ(svc->value[21], 1u);  // sent 1 in the low half, received 0 in the high one

  EXPECT_EQ(vt6442_can_service_request(nullptr), 5);
  EXPECT_EQ(vt6442_can_service_read(nullptr), 5);
  xpb_exit_val = 0;
  EXPECT_EQ(vt6442_can_service_register(nullptr, flags), nullptr);
  EXPECT_EQ(xpb_exit_val, 1);
}

// A write entry takes its words into the slave's data RAM, a read entry answers the words
// of its range; words beyond the RAM's end (4096 words) read as 0 and are not written.
TEST_F(Vt6442Service, DataRamWordsGoBothWays) {
  struct Case {
    uint32_t write_at, read_at;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {100, 98, {0, 0, 11, 12, 13, 14, 0, 0}},
      {0, 0, {11, 12, 13, 14, 0, 0, 0, 0}},
      {4094, 4092, {0, 0, 11, 12, 0, 0, 0, 0}},
      {5000, 2000, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.write_at << " " << c.read_at);
    sim_xpb_vt6442_commands_clear(kSlot);
    int32_t wr = -1, rd = -1;
    ASSERT_EQ(vt6442_can_mem_write_register(base(), 2, &wr, c.write_at, 4), 0);
    ASSERT_EQ(vt6442_can_mem_read_register(base(), 6, &rd, c.read_at, 8), 0);
    EXPECT_EQ(registrations(2),
              (std::vector<std::vector<uint32_t>>{{static_cast<uint32_t>(wr), 22, 2, c.write_at, 4}}));
    EXPECT_EQ(registrations(6), (std::vector<std::vector<uint32_t>>{{static_cast<uint32_t>(rd), 21, 2, c.read_at, 8}}));
    const uint32_t words[4] = {11, 12, 13, 14};
    ASSERT_EQ(vt6442_can_mem_write(base(), 2, wr, words), 0);
    std::vector<uint32_t> got(8, 0xEEEEEEEEu);
    ASSERT_EQ(vt6442_can_mem_read_request(base(), 6, rd), 0);
    ASSERT_EQ(vt6442_can_mem_read(base(), 6, rd, got.data()), 0);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(vt6442_can_mem_read(base(), 6, rd, got.data()), 5);  // read once
  }
}

// The slave's state of a queue: 10, 11 and 12 give 8, 9 and 10; any state is cleared.
TEST_F(Vt6442Service, ErrorStatesOfAQueue) {
  const struct {
    uint32_t state;
    int code;
  } cases[] = {{10, 8}, {11, 9}, {12, 10}, {13, 0}, {0, 0}};
  volatile uint32_t* dp = sim_xpb_vt6442_dpmem(kSlot);
  const uint32_t cell = 7182 + 3;  // the state cell of queue 3
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    dp[cell] = c.state;
    EXPECT_EQ(vt6442_can_error_read(base(), 3), c.code);
    EXPECT_EQ(dp[cell], 0u);
  }
}

}  // namespace
