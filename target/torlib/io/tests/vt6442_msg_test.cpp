// VT6442 channels and messages against the board model, on the stepped clock: frames that
// reach the firmware become records in the data rings, the buffer warning and reads move
// them into the message objects, a wire between two channels carries the board's own
// frames with their time stamps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "vt6442.h"
#include "vtmcr.h"
#include "vtstd.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "xpbint.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6442.h"

#include "vt6442_fixture.h"

namespace {

TEST_F(Vt6442Msg, AFrameIsReadOnceWithItsParts) {
  vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 0, 0x123, 0, kAll, -1);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, static_cast<uint32_t>(VT6442_RX));
  for (uint32_t dlc : {0u, 3u, 8u}) {
    SCOPED_TRACE(dlc);
    const sim_vt6442_frame f = frame(0x123, dlc, 0x10);
    ASSERT_EQ(sim_xpb_vt6442_receive(kSlot, 0, &f), 0);
    EXPECT_EQ(vt6442_can_msg_read(m), 0);
    EXPECT_EQ(m->processed, 1);
    EXPECT_EQ(m->identifier, 0x123);
    EXPECT_EQ(m->format, 0);
    EXPECT_EQ(m->datalen, static_cast<int32_t>(dlc));
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(m->data[k], k < dlc ? 0x10 + static_cast<int32_t>(k) : 0) << k;
    EXPECT_GT(m->timestamp, 0.0);
    EXPECT_EQ(vt6442_can_msg_read(m), 5);
    EXPECT_EQ(m->processed, 0);
  }
  // Another identifier or channel is not this message's.
  const sim_vt6442_frame other = frame(0x124, 2, 0);
  sim_xpb_vt6442_receive(kSlot, 0, &other);
  rx(1, frame(0x123, 2, 0));
  EXPECT_EQ(vt6442_can_msg_read(m), 5);
}

// Where a record goes: the callback, the ring buffer, or the list queue of depth 1.
std::vector<std::vector<uint32_t>> handed;
void keep(vt6442_can_msg_struct* m, const uint32_t* r) { handed.emplace_back(r, r + vt6442_record_length(m->flags)); }

TEST_F(Vt6442Msg, RecordsGoToCallbackRingOrList) {
  enum Store { kCallback, kRing, kList };
  for (Store store : {kCallback, kRing, kList})
    for (uint32_t records : {1u, 2u}) {
      SCOPED_TRACE(testing::Message() << "store " << store << " records " << records);
      vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 1, 0x200 + store * 2 + records, 0, kAll, -1);
      ASSERT_NE(m, nullptr);
      uint32_t client = 0;
      handed.clear();
      if (store == kCallback) m->callback = keep;
      if (store == kRing) {
        const uint32_t depth = 4;
        ASSERT_EQ(vt6442_can_msg_set(m, 16, &depth), 0);
        ASSERT_EQ(vtmcr_client(static_cast<uint32_t>(m->ring), VTMCR_DROP_OLDEST, nullptr, &client), 0);
      }
      for (uint32_t k = 0; k < records; ++k) {
        const sim_vt6442_frame f = frame(static_cast<uint32_t>(m->identifier), 4, static_cast<uint8_t>(0x40 + k));
        sim_xpb_vt6442_receive(kSlot, 0, &f);
      }
      EXPECT_EQ(vt6442_can_msg_update_all(static_cast<int>(kSlot), 1), 0);
      if (store == kCallback) {
        ASSERT_EQ(handed.size(), records);
        for (uint32_t k = 0; k < records; ++k) EXPECT_EQ(handed[k][4], 0x43424140u + k * 0x01010101u);
        EXPECT_EQ(vt6442_can_msg_queue_level(m), 0u);
      } else if (store == kRing) {
        EXPECT_EQ(m->status, VTMCR_WRITTEN);
        uint32_t r[VT6442_RECORD_MAX];
        for (uint32_t k = 0; k < records; ++k) {
          ASSERT_EQ(vtmcr_read(static_cast<uint32_t>(m->ring), client, r), VTMCR_READ);
          EXPECT_EQ(r[4], 0x43424140u + k * 0x01010101u);
        }
        EXPECT_EQ(vtmcr_read(static_cast<uint32_t>(m->ring), client, r), VTMCR_NOTHING_NEW);
      } else {
        // Depth 1 overwrites: the newest stays, a second record says one was lost, once.
        EXPECT_EQ(vt6442_can_msg_read_from_mem(m), records == 2 ? 6 : 0);
        EXPECT_EQ(m->data[0], 0x40 + static_cast<int32_t>(records) - 1);
        EXPECT_EQ(vt6442_can_msg_read_from_mem(m), 5);
      }
    }
}

TEST_F(Vt6442Msg, BufferWarningDrainsTheQueueItNames) {
  // One message per queue 0-5 with a record waiting in each.
  std::vector<vt6442_can_msg_struct*> m;
  for (uint32_t q = 0; q < 6; ++q) {
    m.push_back(vt6442_can_msg_rx_register(ch1, q, 0x300 + q, 0, kAll, -1));
    ASSERT_NE(m.back(), nullptr);
  }
  volatile uint32_t* dp = sim_xpb_vt6442_dpmem(kSlot);
  const uint32_t state0 = 7182;  // channel 0's state cell
  for (uint32_t value : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 255u}) {
    SCOPED_TRACE(value);
    for (uint32_t q = 0; q < 6; ++q) {
      const sim_vt6442_frame f = frame(0x300 + q, 1, static_cast<uint8_t>(value));
      sim_xpb_vt6442_receive(kSlot, 1, &f);
    }
    dp[state0] = value;
    vt6442_can_bufferwarn_handler(static_cast<int>(kSlot));
    EXPECT_EQ(dp[state0], 0u);
    for (uint32_t q = 0; q < 6; ++q) EXPECT_EQ(vt6442_can_msg_queue_level(m[q]), q == value ? 1u : 0u) << q;
    for (uint32_t q = 0; q < 6; ++q) vt6442_can_msg_update_clear(static_cast<int>(kSlot), q);  // the rest goes
    for (auto* msg : m) (void)vt6442_can_msg_read_from_mem(msg);
  }
  // Copying everything to memory drains all six message queues at once.
  for (uint32_t q = 0; q < 6; ++q) {
    const sim_vt6442_frame f = frame(0x300 + q, 2, static_cast<uint8_t>(0x40 + q));
    sim_xpb_vt6442_receive(kSlot, 1, &f);
  }
  EXPECT_EQ(vt6442_can_msg_copy_all_to_mem(base()), 0);
  for (uint32_t q = 0; q < 6; ++q) {
    ASSERT_EQ(vt6442_can_msg_read_from_mem(m[q]), 0) << q;
    EXPECT_EQ(m[q]->data[0], static_cast<int32_t>(0x40 + q));
  }
}

TEST_F(Vt6442Msg, AFloodRaisesTheWarningAndLosesNothingButTheOverwritten) {
  vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 2, 0x77, 0, kAll, -1);
  ASSERT_NE(m, nullptr);
  constexpr uint32_t kFrames = 200;  // more than one data ring holds
  const int was_enabled = sim_irq_enabled();
  sim_irq_enable();  // the warning comes as the bus interrupt
  for (uint32_t k = 0; k < kFrames; ++k) {
    const sim_vt6442_frame f = frame(0x77, 8, static_cast<uint8_t>(k));
    sim_xpb_vt6442_receive(kSlot, 0, &f);
  }
  // The warning's interrupt drained the ring while the frames came, before anyone read
  // (the signal may take a moment to land).
  for (int i = 0; i < 1000000 && m->status != 6; ++i) sim_irq_enable();
  if (!was_enabled) sim_irq_disable();
  EXPECT_EQ(m->status, 6);
  EXPECT_EQ(vt6442_can_msg_read(m), 6);
  EXPECT_EQ(m->data[0], static_cast<int32_t>((kFrames - 1) & 0xFF));
  EXPECT_EQ(vt6442_can_msg_read(m), 5);
  EXPECT_EQ(sim_xpb_vt6442_lost(kSlot), 0u);
}

// The task's reads and the warning's interrupt drain the same ring record by record: with
// frames arriving in bursts that fill it, every frame is read once, in order.
TEST_F(Vt6442Msg, ReadsAndWarningInterruptsNeitherLoseNorDoubleRecords) {
  vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 1, 0x99, 0, kAll, -1);
  ASSERT_NE(m, nullptr);
  const uint32_t depth = 1024;
  ASSERT_EQ(vt6442_can_msg_set(m, 8, &depth), 0);
  const int was_enabled = sim_irq_enabled();
  sim_irq_enable();
  constexpr uint32_t kFrames = 3000;
  std::vector<uint32_t> seen;
  auto drain = [&] {
    while (vt6442_can_msg_read(m) == 0) seen.push_back(static_cast<uint32_t>(m->data[0] | m->data[1] << 8));
  };
  for (uint32_t k = 0; k < kFrames; ++k) {
    sim_vt6442_frame f = frame(0x99, 2, 0);
    f.data[0] = static_cast<uint8_t>(k);
    f.data[1] = static_cast<uint8_t>(k >> 8);
    ASSERT_EQ(sim_xpb_vt6442_receive(kSlot, 0, &f), 0);
    if (k % 97 == 96) drain();  // bursts longer than the ring holds
  }
  drain();
  if (!was_enabled) sim_irq_disable();
  ASSERT_EQ(seen.size(), kFrames);
  for (uint32_t k = 0; k < kFrames; ++k) ASSERT_EQ(seen[k], k);
  EXPECT_EQ(sim_xpb_vt6442_lost(kSlot), 0u);
}

TEST_F(Vt6442Msg, AWireCarriesTheBoardsFramesWithTimeStamps) {
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(ch0, 0, 0x321, 0, 0, -1, 0.0, 0.0, 0.0);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(ch1, 1, 0x321, 0, kAll, -1);
  ASSERT_NE(tx, nullptr);
  ASSERT_NE(rx, nullptr);
  // The slave's low word wraps at 2^31 ticks (172 s): start just before it.
  const double before_wrap = (2147483648.0 - 12500.0) * 8e-8;  // 1 ms before
  vt6442_can_timecount_set(base(), before_wrap);
  const int32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  double last = 0;
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x321, 8, data, 0.0), 0);
    ASSERT_EQ(vt6442_can_msg_read(rx), 0);
    EXPECT_EQ(rx->identifier, 0x321);
    EXPECT_EQ(rx->datalen, 8);
    for (int b = 0; b < 8; ++b) EXPECT_EQ(rx->data[b], b + 1);
    if (k > 0) {
      // The delta is the time between the two stamps, also across the wrap.
      EXPECT_NEAR(rx->deltatime, rx->timestamp - last, 1e-6);
      EXPECT_GT(rx->deltatime, 0.0f);
      EXPECT_LT(rx->deltatime, 0.01f);
    }
    last = rx->timestamp;
    sim_clock_advance(600000);  // 0.6 ms: the second frame is past the wrap
  }
  EXPECT_GT(last, 2147483648.0 * 8e-8);
}

TEST_F(Vt6442Msg, ListDepthChangesKeepMoreRecords) {
  vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 0, 0x55, 0, kAll, -1);
  ASSERT_NE(m, nullptr);
  const uint32_t depth = 3;
  ASSERT_EQ(vt6442_can_msg_set(m, 8, &depth), 0);
  for (uint8_t k = 0; k < 3; ++k) rx(0, frame(0x55, 1, k));
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(vt6442_can_msg_read(m), 0);
    EXPECT_EQ(m->data[0], k);
  }
  EXPECT_EQ(vt6442_can_msg_read(m), 5);
}

// The blocks as the firmware takes them from the rings.
TEST_F(Vt6442Msg, ParameterBlocksAsTheSlaveReceivesThem) {
  sim_xpb_vt6442_commands_clear(kSlot);
  vt6442_can_channel_struct* ch2 = vt6442_can_channel_init(base(), 2, 125000, 1, 7);
  ASSERT_NE(ch2, nullptr);
  vt6442_can_channel_transceiver(ch2, 4, 1);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(ch2, 4, 0x1234567, 1, kAll | VT6442_REC_DELAY, 9);
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(ch2, 5, 0x7FF, 0, kAll | VT6442_REC_DELAY, -1, 0.5, 0.01, 0);
  ASSERT_NE(rx, nullptr);
  ASSERT_NE(tx, nullptr);
  const int32_t data[3] = {0xA1, 0xB2, 0xC3};
  ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x7FE, 3, data, 0.001), 0);
  struct Want {
    uint32_t channel, header;
    std::vector<uint32_t> words;
  };
  const Want wants[] = {
      {0, 0x8000u | 80, {2, 4, 1}},
      {0, 0x8000u | 60, {16000000, 0x83, 0x2B, 7, 2, 1}},
      {0, 0x8000u | 84, {2}},
      // RX keeps no delay part; TX keeps no data part.
      {4, 0x8002u, {1, 30, 6, 2, 0x1234567, 1, kAll, 9, rx->msg_no}},
      {5,
       0x8002u,
       {1, 23, 9, 2, 0x7FF, 0, VT6442_REC_ID | VT6442_REC_TIME | VT6442_REC_DELAY, 0xFFFFFFFFu, tx->msg_no, 6250000,
        125000, 0}},                                                   // a time-out of 0 goes as 0 ticks, unchecked
      {5, 0x8000u | 100, {5, tx->msg_no, 0x7FE, 12500, 3, 0xC3B2A1}},  // its length first
  };
  std::vector<sim_vt6442_command> log(SIM_VT6442_LOG);
  log.resize(sim_xpb_vt6442_commands(kSlot, log.data(), SIM_VT6442_LOG));
  size_t at = 0;
  for (const Want& w : wants) {
    SCOPED_TRACE(testing::Message() << "channel " << w.channel << " header 0x" << std::hex << w.header);
    while (at < log.size() && !(log[at].channel == w.channel && log[at].header == w.header)) ++at;
    ASSERT_LT(at, log.size());
    EXPECT_EQ(std::vector<uint32_t>(log[at].words, log[at].words + log[at].n), w.words);
    ++at;
  }
}

TEST_F(Vt6442Msg, TheEleventhRemoteMessageIsRefusedAndTheListKept) {
  vt6442_can_channel_struct* ch2 = vt6442_can_channel_init(base(), 2, 500000, 0, -1);
  ASSERT_NE(ch2, nullptr);
  const unsigned k = kSlot * VT6442_CHANNELS + 2;
  for (uint32_t i = 0; i < VT6442_RM_MAX; ++i)
    ASSERT_NE(vt6442_can_msg_rm_register(ch2, 2, 0x10 + i, 0, 2, -1), nullptr);
  const std::vector<uint32_t> list(vt6442_can_rm_id_list[k], vt6442_can_rm_id_list[k] + VT6442_RM_MAX);
  EXPECT_EQ(list[9], 0x19u);
  EXPECT_EQ(vt6442_can_msg_rm_register(ch2, 2, 0x7F0, 0, 2, -1), nullptr);  // 150
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_EQ(vt6442_rm_msg_no[k], VT6442_RM_MAX);
  EXPECT_EQ(std::vector<uint32_t>(vt6442_can_rm_id_list[k], vt6442_can_rm_id_list[k] + VT6442_RM_MAX), list);
  // An extended remote message on another channel goes in with its format bit.
  xpb_exit_val = 0;
  ASSERT_NE(vt6442_can_msg_rm_register(ch1, 2, 0x1ABCDE, 1, 2, -1), nullptr);
  EXPECT_EQ(vt6442_can_rm_id_list[kSlot * VT6442_CHANNELS + 1][0], 0x80000000u | 0x1ABCDEu);
}

TEST_F(Vt6442Msg, ASecondForeignReceiverNarrowsTheMaskIntoARemoteConflict) {
  // Channel 0 takes standard frames; the receivers of extended ones narrow its mask.
  ASSERT_NE(vt6442_can_msg_rm_register(ch0, 2, 0x100, 0, 2, -1), nullptr);
  ASSERT_NE(vt6442_can_msg_tx_register(ch0, 2, 0x101, 0, 2, -1, 0, 0, 0), nullptr);
  const unsigned k = kSlot * VT6442_CHANNELS;
  ASSERT_NE(vt6442_can_msg_rx_register(ch0, 3, 0x101, 1, kAll, -1), nullptr);
  EXPECT_EQ(vt6442_can_glob_mask[k], 0xFFFFFFFFu);
  EXPECT_EQ(xpb_exit_val, 0);
  EXPECT_EQ(vt6442_check_all_id(ch0), 0);
  // 0x101 and 0x100 differ in bit 0 only: the TX message now looks like the remote one.
  EXPECT_EQ(vt6442_can_msg_rx_register(ch0, 3, 0x100, 1, kAll, -1), nullptr);
  EXPECT_EQ(vt6442_can_glob_mask[k], ~1u);
  EXPECT_EQ(vt6442_can_glob_id[k], 0x100u);
  EXPECT_EQ(xpb_exit_val, 1);
  EXPECT_EQ(vt6442_check_all_id(ch0), 143);
  const vt6442_can_msg_struct* tx = nullptr;
  const vt6442_can_msg_struct* rm = nullptr;
  for (uint32_t e = 1; e <= vt6442_max_idx[kSlot * VT6442_QUEUES + 2]; ++e) {
    auto* o = static_cast<const vt6442_can_msg_struct*>(vt6442_msg_map[kSlot * VT6442_QUEUES + 2][e]);
    if (o && o->kind == VT6442_TX) tx = o;
    if (o && o->kind == VT6442_RM) rm = o;
  }
  ASSERT_TRUE(tx && rm);
  EXPECT_EQ(vt6442_check_txrm_id(ch0, tx), 143);
  EXPECT_EQ(vt6442_check_txrm_id(ch0, rm), 0) << "a remote identifier is no conflict of its own";
  // A standard receiver leaves the summary alone; identifiers out of range are refused.
  xpb_exit_val = 0;
  EXPECT_NE(vt6442_can_msg_rx_register(ch0, 3, 0x200, 0, kAll, -1), nullptr);
  EXPECT_EQ(vt6442_can_glob_no[k], 2u);
  for (uint32_t id : {0x800u, 0x20000000u}) {
    xpb_exit_val = 0;
    EXPECT_EQ(vt6442_can_msg_rx_register(ch0, 3, id, id > 0x800u, kAll, -1), nullptr) << id;
    EXPECT_EQ(xpb_exit_val, 1);
  }
}

TEST_F(Vt6442Msg, RegistrationsAreReportedInVerboseMode) {
  using ktest::MessageCapture;
  struct Case {
    const char* text;
    std::function<vt6442_can_msg_struct*()> reg;
  };
  vt6442_can_msg_struct* rqtx = nullptr;
  const Case cases[] = {
      {"TX Msg Register function registered.",
       [&] { return vt6442_can_msg_tx_register(ch0, 1, 0x10, 0, kAll, -1, 0, 0, 0); }},
      {"RM Msg Register function registered.", [&] { return vt6442_can_msg_rm_register(ch0, 1, 0x20, 0, kAll, -1); }},
      {"RX Msg Register function registered.", [&] { return vt6442_can_msg_rx_register(ch0, 1, 0x30, 0, kAll, -1); }},
      {"RQ Msg Register function registered.",
       [&] { return rqtx = vt6442_can_msg_rqtx_register(ch0, 1, 0x40, 0, kAll, -1, 0, 0, 0); }},
      {"RQ_rx Msg Register function registered.", [&] { return vt6442_can_msg_rqrx_register(rqtx, kAll, -1); }},
  };
  const uint32_t was = xpb_peripheral_init;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    for (bool verbose : {false, true}) {
      xpb_peripheral_init = verbose ? was | 1u << 31 : was & ~(1u << 31);
      MessageCapture m;
      ASSERT_NE(c.reg(), nullptr);
      EXPECT_EQ(m.contains(MSG_CLASS_INFO, 14, 0, c.text), verbose);
      EXPECT_EQ(m.messages().size(), verbose ? 1u : 0u);
    }
  }
  xpb_peripheral_init = was;
}

TEST_F(Vt6442Msg, ChannelSetUpRefusesRatesAndChannelsOutOfRange) {
  using ktest::MessageCapture;
  struct Case {
    uint32_t channel, baud;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, 3124, 121, "vt6442_can_channel_init(5,..)baudrate: Too low (min. 10 kBaud)!"},
      {0, 1000001, 122, "vt6442_can_channel_init(5,..)baudrate: Too high (max. 1 MBaud)!"},
      {4, 500000, 123, "vt6442_can_ch_init_advanced(5,..)channel: Use range 0..3 !"},
      {2, 3125, 0, nullptr},
      {3, 1000000, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " baud " << c.baud);
    xpb_exit_val = 0;
    MessageCapture m;
    vt6442_can_channel_struct* ch = vt6442_can_channel_init(base(), c.channel, c.baud, 0, -1);
    if (c.code) {
      EXPECT_EQ(ch, nullptr);
      EXPECT_EQ(xpb_exit_val, 1);
      EXPECT_TRUE(m.contains(MSG_CLASS_ERROR, 14, c.code, c.text));
    } else {
      EXPECT_NE(ch, nullptr);
      EXPECT_EQ(xpb_exit_val, 0);
    }
  }
  xpb_exit_val = 0;
}

TEST_F(Vt6442Msg, MessageCommandsAsTheSlaveReceivesThem) {
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(ch0, 4, 0x10, 0, 0, -1, 0, 0, 0);
  vt6442_can_msg_struct* rm = vt6442_can_msg_rm_register(ch0, 4, 0x11, 0, 0, -1);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(ch0, 4, 0x12, 0, kAll, -1);
  ASSERT_TRUE(tx && rm && rx);
  const int32_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint32_t eight = 9, filter = 0x7F0;
  const double period = 0.002;
  struct Case {
    const char* what;
    int (*op)(vt6442_can_msg_struct*, vt6442_can_msg_struct*, vt6442_can_msg_struct*, const int32_t*, const void*,
              const void*, const void*);
    int rc;
    uint32_t header;
    std::vector<uint32_t> words;
  };
  using M = vt6442_can_msg_struct*;
  const Case cases[] = {
      {"trigger",
       [](M t, M, M, const int32_t*, const void*, const void*, const void*) {
         return vt6442_can_msg_trigger(t, 0.001);
       },
       0,
       93,
       {tx->msg_no, 12500}},
      {"write 5",
       [](M t, M, M, const int32_t* d, const void*, const void*, const void*) { return vt6442_can_msg_write(t, 5, d); },
       0,
       58,
       {4, tx->msg_no, 5, 0x04030201, 0x05}},
      {"rm write 2",
       [](M, M r, M, const int32_t* d, const void*, const void*, const void*) { return vt6442_can_msg_write(r, 2, d); },
       0,
       97,
       {3, rm->msg_no, 2, 0x0201}},
      {"send 8",
       [](M t, M, M, const int32_t* d, const void*, const void*, const void*) {
         return vt6442_can_msg_send(t, 8, d, 0);
       },
       0,
       90,
       {5, tx->msg_no, 0, 8, 0x04030201, 0x08070605}},
      {"sleep rx",
       [](M, M, M x, const int32_t*, const void*, const void*, const void*) { return vt6442_can_msg_sleep(x); },
       0,
       31,
       {rx->msg_no}},
      {"wake rm",
       [](M, M r, M, const int32_t*, const void*, const void*, const void*) { return vt6442_can_msg_wakeup(r); },
       0,
       28,
       {rm->msg_no}},
      {"set length",
       [](M t, M, M, const int32_t*, const void* e, const void*, const void*) { return vt6442_can_msg_set(t, 32, e); },
       0,
       98,
       {tx->msg_no, 32, 8}},
      {"set period",
       [](M t, M, M, const int32_t*, const void*, const void*, const void* p) { return vt6442_can_msg_set(t, 2, p); },
       0,
       98,
       {tx->msg_no, 2, 25000}},
      {"set filter",
       [](M, M, M x, const int32_t*, const void*, const void* f, const void*) { return vt6442_can_msg_set(x, 1, f); },
       0,
       98,
       {rx->msg_no, 1, 0x7F0}},
      {"trigger rx",
       [](M, M, M x, const int32_t*, const void*, const void*, const void*) { return vt6442_can_msg_trigger(x, 0); },
       100,
       0,
       {}},
      {"period of rx",
       [](M, M, M x, const int32_t*, const void*, const void*, const void* p) { return vt6442_can_msg_set(x, 2, p); },
       100,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim_xpb_vt6442_commands_clear(kSlot);
    EXPECT_EQ(c.op(tx, rm, rx, data, &eight, &filter, &period), c.rc);
    std::vector<sim_vt6442_command> log(SIM_VT6442_LOG);
    log.resize(sim_xpb_vt6442_commands(kSlot, log.data(), SIM_VT6442_LOG));
    if (c.rc) {
      EXPECT_TRUE(log.empty());
      continue;
    }
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].channel, 4u);
    EXPECT_EQ(log[0].header, 0x8000u | c.header);
    EXPECT_EQ(std::vector<uint32_t>(log[0].words, log[0].words + log[0].n), c.words);
  }
}

// A raw socketcand client of the board's bridge on one bus.
struct RawClient {
  int fd = -1;
  std::string got;
  explicit RawClient(const std::string& bus) {
    const int port = sim_xpb_vt6442_bridge(1u << kSlot);
    if (port <= 0) return;
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    until("< hi >");
    say("< open " + bus + " >");
    until("< ok >");
    say("< rawmode >");
    until("< ok >< ok >");
  }
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  void say(const std::string& text) { (void)!write(fd, text.data(), text.size()); }
  // Reads until the text has come (10 s at most: a bound, not a margin).
  bool until(const std::string& text) {
    for (int i = 0; i < 1000 && got.find(text) == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.find(text) != std::string::npos;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++n;
    return n;
  }
};

std::vector<int> busoff_seen;
void on_subint(void*, int n) { busoff_seen.push_back(n); }

TEST_F(Vt6442Msg, ARateMismatchOnTheWireEndsInBusOffAndItsReturn) {
  // Channel 2 at 500 k with its bus-off sub-interrupt 5, channel 3 at 250 k on one wire.
  vt6442_can_channel_struct *fast = nullptr, *slow = nullptr;
  ASSERT_NO_FATAL_FAILURE(wire_rate_mismatch(5, fast, slow));
  EXPECT_EQ(vt6442_check_subint(kSlot, 5), 142);  // reserved for the bus-off notification
  RawClient client("s" + std::to_string(kSlot) + "c2");
  ASSERT_GE(client.fd, 0);
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(fast, 2, 0x42, 0, 0, -1, 0, 0, 0);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(slow, 3, 0x42, 0, kAll, -1);
  ASSERT_TRUE(tx && rx);
  busoff_seen.clear();
  vt6442_subint_handler old = vt6442_can_subinth_install(base(), on_subint);
  const int was_enabled = sim_irq_enabled();
  sim_irq_enable();
  const int32_t data[2] = {1, 2};
  ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x42, 2, data, 0), 0);
  uint32_t tec = 0, rec = 0;
  EXPECT_EQ(sim_xpb_vt6442_channel_state(kSlot, 2, &tec, &rec), 2);  // bus-off
  EXPECT_EQ(tec, 256u);                                              // 32 attempts of 8
  EXPECT_EQ(sim_xpb_vt6442_channel_state(kSlot, 3, &tec, &rec), 0);  // still active below 128
  EXPECT_EQ(rec, 32u);
  for (int i = 0; i < 1000000 && busoff_seen.size() < 2; ++i) sim_irq_enable();
  EXPECT_EQ(busoff_seen, (std::vector<int>{5, -1}));
  EXPECT_EQ(vt6442_can_msg_read(rx), 5);  // nothing got through
  uint32_t errors = 0;
  EXPECT_EQ(vt6442_can_channel_read(slow, 3, &errors), 0);
  EXPECT_EQ(errors, 32u);
  EXPECT_EQ(vt6442_can_channel_read(slow, 1, &errors), 5);
  // The bridge's client of the sending channel saw each destroyed frame, then the bus-off.
  EXPECT_TRUE(client.until("< frame 20000040 ")) << client.got;
  EXPECT_EQ(client.count("< frame 20000008 "), 32u) << client.got;
  EXPECT_LT(client.got.rfind("< frame 20000008 "), client.got.find("< frame 20000040 "));

  // Back after 128 x 11 recessive bits at 500 k (2.816 ms), not before.
  ASSERT_EQ(vt6442_can_channel_BOff_return(fast), 0);
  sim_clock_set_read_increment(0);
  (void)sim_xpb_vt6442_channel_state(kSlot, 2, nullptr, nullptr);  // the firmware takes the command
  sim_clock_advance(2800000);
  EXPECT_EQ(sim_xpb_vt6442_channel_state(kSlot, 2, &tec, nullptr), 2);
  sim_clock_advance(20000);
  EXPECT_EQ(sim_xpb_vt6442_channel_state(kSlot, 2, &tec, nullptr), 0);
  EXPECT_EQ(tec, 0u);
  // At one rate the wire carries the frame again.
  sim_clock_set_read_increment(1000);
  EXPECT_EQ(vt6442_can_channel_set(slow, 106, 3000), 121);
  EXPECT_EQ(vt6442_can_channel_set(slow, 106, 2000000), 122);
  ASSERT_EQ(vt6442_can_channel_set(slow, 106, 500000), 0);
  EXPECT_EQ(slow->btr0, 0x80u);
  EXPECT_EQ(slow->btr1, 0x2Bu);
  ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x42, 2, data, 0), 0);
  ASSERT_EQ(vt6442_can_msg_read(rx), 0);
  EXPECT_EQ(rx->data[1], 2);
  EXPECT_EQ(sim_xpb_vt6442_channel_state(kSlot, 2, &tec, nullptr), 0);
  // Sent to bus-off on command: the notification again.
  busoff_seen.clear();
  ASSERT_EQ(vt6442_can_channel_BOff_go(fast), 0);
  EXPECT_EQ(sim_xpb_vt6442_channel_state(kSlot, 2, nullptr, nullptr), 2);
  for (int i = 0; i < 1000000 && busoff_seen.size() < 2; ++i) sim_irq_enable();
  EXPECT_EQ(busoff_seen, (std::vector<int>{5, -1}));
  if (!was_enabled) sim_irq_disable();
  vt6442_can_subinth_install(base(), old);
}

TEST_F(Vt6442Msg, TheTransmitQueueIsSetUpFirstAndItsErrorsDoNotEndTheApplication) {
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(ch0, 2, 0x300, 0, 0, -1, 0, 0, 0);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(ch1, 3, 0x301, 0, kAll, -1);
  ASSERT_TRUE(tx && rx);
  const int32_t data[4] = {9, 8, 7, 6};
  xpb_avoid_exit = 0;  // these three report and go on
  EXPECT_EQ(vt6442_can_msg_send_id_queued(tx, 0x301, 4, data), 153);
  EXPECT_EQ(vt6442_can_msg_txqueue_init(nullptr, 0, 0), 154);
  EXPECT_EQ(vt6442_can_msg_txqueue_init(rx, 0, 0), 155);
  xpb_avoid_exit = 1;
  EXPECT_EQ(xpb_exit_val, 0);
  sim_xpb_vt6442_commands_clear(kSlot);
  ASSERT_EQ(vt6442_can_msg_txqueue_init(tx, 1, 12.0), 0);  // limited to 10 s
  std::vector<sim_vt6442_command> log(SIM_VT6442_LOG);
  log.resize(sim_xpb_vt6442_commands(kSlot, log.data(), SIM_VT6442_LOG));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header, 0x8000u | 104);
  EXPECT_EQ(std::vector<uint32_t>(log[0].words, log[0].words + log[0].n),
            (std::vector<uint32_t>{tx->msg_no, 1, 125000000}));
  ASSERT_EQ(vt6442_can_msg_send_id_queued(tx, 0x301, 4, data), 0);
  EXPECT_EQ(tx->identifier, 0x301);
  ASSERT_EQ(vt6442_can_msg_read(rx), 0);
  EXPECT_EQ(rx->datalen, 4);
  EXPECT_EQ(rx->data[3], 6);
}

TEST_F(Vt6442Msg, TimingChecks) {
  const double bit = 136.0 / 500000.0;
  struct Case {
    uint32_t revision, kind;
    double start, repetition, timeout;
    int rc;
    double timeout_after;
  };
  const Case cases[] = {
      {8, VT6442_TX, 0, 0, 0, 0, 100 * bit},
      {8, VT6442_RQTX, 0, 0, 0, 0, 500 * bit},
      {8, VT6442_TX, 0, 0, 2 * bit, 149, -1},
      {8, VT6442_TX, 0, 0, 100.5, 148, -1},
      {8, VT6442_TX, 420.5, 0, 1, 145, -1},
      {8, VT6442_TX, 0, 100.5, 1, 146, -1},
      {8, VT6442_TX, 0, 0.5 * bit, 1, 147, -1},
      {8, VT6442_TX, 420, 100, 100, 0, 100},
      // An older board counts the start in the 32-bit word: 420 s would wrap it.
      {7, VT6442_TX, 420, 0, 1, 145, -1},
      {7, VT6442_TX, 343, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.revision << " " << c.kind << " " << c.start << " " << c.repetition << " "
                                    << c.timeout);
    vt6442_revision[kSlot] = c.revision;
    double timeout = c.timeout;
    EXPECT_EQ(vt6442_check_timing(ch0, c.kind, c.start, c.repetition, &timeout), c.rc);
    if (c.timeout_after >= 0) { EXPECT_DOUBLE_EQ(timeout, c.timeout_after); }
  }
  vt6442_revision[kSlot] = 8;
}

}  // namespace

namespace {

// A request on channel 0 goes out as a remote frame of its identifier; the remote message
// of channel 1 answers with the data written to it, and the answer reaches the RQRX
// message made from the request (with its number); channel 1's receiver of the identifier
// takes no remote frame.
TEST_F(Vt6442Msg, ARemoteRequestIsAnsweredAcrossTheWire) {
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  vt6442_can_msg_struct* rm = vt6442_can_msg_rm_register(ch1, 1, 0x321, 0, 0, -1);
  vt6442_can_msg_struct* heard = vt6442_can_msg_rx_register(ch1, 1, 0x321, 0, kAll, -1);
  ASSERT_TRUE(rm && heard);
  const int32_t answer[3] = {0x0A, 0x0B, 0x0C};
  ASSERT_EQ(vt6442_can_msg_write(rm, 3, answer), 0);
  sim_xpb_vt6442_commands_clear(kSlot);
  const uint32_t next = vt6442_msg_no[kSlot];
  vt6442_can_msg_struct* rq = vt6442_can_msg_rqtx_register(ch0, 2, 0x321, 0, kAll, -1, 0.5, 0.01, 0.0);
  ASSERT_NE(rq, nullptr);
  vt6442_can_msg_struct* rqrx = vt6442_can_msg_rqrx_register(rq, kAll | VT6442_REC_DELAY, -1);
  ASSERT_NE(rqrx, nullptr);
  EXPECT_EQ(rq->msg_no, next);
  EXPECT_EQ(rqrx->msg_no, rq->msg_no);
  EXPECT_EQ(vt6442_msg_no[kSlot], next + 1);  // the answer takes no number of its own
  EXPECT_EQ(rqrx->kind, uint32_t(VT6442_RQRX));
  EXPECT_EQ(rqrx->queue, 2u);
  EXPECT_EQ(rqrx->identifier, 0x321);

  // Both blocks as the slave receives them: the request keeps no data part, the answer no delay.
  const struct {
    std::vector<uint32_t> words;
  } wants[] = {
      {{1, 33, 11, 0, 0x321, 0, 6250000, 125000, 0, VT6442_REC_ID | VT6442_REC_TIME, 0, 0xFFFFFFFFu, 0, rq->msg_no}},
      {{2, 61, 3, kAll, 0xFFFFFFFFu, rq->msg_no}},
  };
  std::vector<sim_vt6442_command> log(SIM_VT6442_LOG);
  log.resize(sim_xpb_vt6442_commands(kSlot, log.data(), SIM_VT6442_LOG));
  size_t at = 0;
  for (const auto& w : wants) {
    while (at < log.size() && !(log[at].channel == 2 && log[at].header == 0x8002u)) ++at;
    ASSERT_LT(at, log.size());
    EXPECT_EQ(std::vector<uint32_t>(log[at].words, log[at].words + log[at].n), w.words);
    ++at;
  }

  EXPECT_EQ(vt6442_can_msg_read(rqrx), 5);
  ASSERT_EQ(vt6442_can_msg_trigger(rq, 0.0), 0);
  sim_clock_advance(1000000);
  ASSERT_EQ(vt6442_can_msg_read(rqrx), 0);
  EXPECT_EQ(rqrx->identifier, 0x321);
  EXPECT_EQ(rqrx->datalen, 3);
  EXPECT_EQ(std::vector<int32_t>(rqrx->data, rqrx->data + 3), (std::vector<int32_t>{0x0A, 0x0B, 0x0C}));
  EXPECT_GT(rqrx->timestamp, 0.0);
  EXPECT_EQ(vt6442_can_msg_read(rqrx), 5);
  EXPECT_EQ(vt6442_can_msg_read(heard), 5);  // a remote frame is no data for the channel's receivers

  // A null request, or a message of another kind, is refused with 151.
  xpb_exit_val = 0;
  EXPECT_EQ(vt6442_can_msg_rqrx_register(nullptr, kAll, -1), nullptr);
  EXPECT_EQ(xpb_exit_val, 1);
  xpb_exit_val = 0;
  EXPECT_EQ(vt6442_can_msg_rqrx_register(rm, kAll, -1), nullptr);
  EXPECT_EQ(xpb_exit_val, 1);
}

// Queued frames wait in the slave's transmit queue of their channel and format until
// they are through at the channel's bit rate (10 kbit/s: 7.9 ms for four data bytes).
TEST_F(Vt6442Msg, TheTransmitQueueLevelFallsAsTheFramesGoOut) {
  vt6442_can_channel_struct* slow = vt6442_can_channel_init(base(), 2, 10000, 0, -1);
  ASSERT_NE(slow, nullptr);
  vt6442_can_channel_transceiver(slow, 4, 0);
  vt6442_can_channel_start(slow, 0);
  vt6442_can_msg_struct* std_tx = vt6442_can_msg_tx_register(slow, 2, 0x300, 0, 0, -1, 0, 0, 0);
  vt6442_can_msg_struct* ext_tx = vt6442_can_msg_tx_register(slow, 3, 0x12345, 1, 0, -1, 0, 0, 0);
  ASSERT_TRUE(std_tx && ext_tx);
  ASSERT_EQ(vt6442_can_msg_txqueue_init(std_tx, 0, 0.0), 0);
  ASSERT_EQ(vt6442_can_msg_txqueue_init(ext_tx, 0, 0.0), 0);
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(std_tx), 0u);
  const int32_t data[4] = {1, 2, 3, 4};
  for (int k = 0; k < 5; ++k) ASSERT_EQ(vt6442_can_msg_send_id_queued(std_tx, 0x300, 4, data), 0);
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(std_tx), 5u);
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(ext_tx), 0u);
  sim_clock_advance(2u * 7900000u + 3000000u);  // two frames through, the third on the wire
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(std_tx), 3u);
  ASSERT_EQ(vt6442_can_msg_send_id_queued(ext_tx, 0x12345, 4, data), 0);  // after the three
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(ext_tx), 1u);
  sim_clock_advance(50000000u);
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(std_tx), 0u);
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(ext_tx), 0u);
  EXPECT_EQ(vt6442_can_msg_txqueue_level_read(nullptr), 0u);
}

// The services queue tells how many frames the slave processed for a message and when
// the last was: nothing before a request, then the count of frames sent (and for an RQRX
// message, of answers received) with the last frame's time.
TEST_F(Vt6442Msg, ProcessedNotificationsCountTheMessagesFrames) {
  sim_xpb_vt6442_wire(kSlot, 0, 1);
  vt6442_can_msg_struct* tx = vt6442_can_msg_tx_register(ch0, 0, 0x210, 0, 0, -1, 0.0, 0.0, 0.0);
  vt6442_can_msg_struct* rx = vt6442_can_msg_rx_register(ch1, 1, 0x210, 0, kAll, -1);
  ASSERT_TRUE(tx && rx);
  sim_xpb_vt6442_commands_clear(kSlot);
  ASSERT_EQ(vt6442_can_msg_proc_register(tx), 0);
  ASSERT_EQ(vt6442_can_msg_proc_register(rx), 0);
  std::vector<sim_vt6442_command> log(SIM_VT6442_LOG);
  log.resize(sim_xpb_vt6442_commands(kSlot, log.data(), SIM_VT6442_LOG));
  ASSERT_GE(log.size(), 1u);
  EXPECT_EQ(log[0].channel, 6u);
  EXPECT_EQ(std::vector<uint32_t>(log[0].words + 1, log[0].words + log[0].n),
            (std::vector<uint32_t>{43, 2, 0, tx->msg_no}));

  double time = -1;
  uint32_t count = 99;
  EXPECT_EQ(vt6442_can_msg_processed_read(tx, &time, &count), 5);  // nothing asked yet
  EXPECT_EQ(count, 99u);
  const int32_t data[2] = {1, 2};
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x210, 2, data, 0.0), 0);
    sim_clock_advance(400000);
  }
  ASSERT_EQ(vt6442_can_msg_read(rx), 6);  // a list of depth 1: the newest of three
  ASSERT_EQ(vt6442_can_msg_proc_request(tx), 0);
  ASSERT_EQ(vt6442_can_msg_processed_read(tx, &time, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_NEAR(time, rx->timestamp, 1e-6);  // the third frame's end, as its receiver stamped it
  ASSERT_EQ(vt6442_can_msg_proc_request(rx), 0);
  ASSERT_EQ(vt6442_can_msg_processed_read(rx, &time, &count), 0);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(vt6442_can_msg_processed_read(rx, &time, &count), 5);  // read once

  // An RQRX message's notification counts its answers (function 69).
  vt6442_can_msg_struct* rm = vt6442_can_msg_rm_register(ch1, 1, 0x211, 0, 0, -1);
  vt6442_can_msg_struct* rq = vt6442_can_msg_rqtx_register(ch0, 2, 0x211, 0, 0, -1, 0.0, 0.0, 0.0);
  ASSERT_TRUE(rm && rq);
  vt6442_can_msg_struct* rqrx = vt6442_can_msg_rqrx_register(rq, kAll, -1);
  ASSERT_NE(rqrx, nullptr);
  ASSERT_EQ(vt6442_can_msg_write(rm, 2, data), 0);
  ASSERT_EQ(vt6442_can_msg_proc_register(rqrx), 0);
  ASSERT_EQ(vt6442_can_msg_trigger(rq, 0.0), 0);
  sim_clock_advance(1000000);
  ASSERT_EQ(vt6442_can_msg_proc_request(rqrx), 0);
  ASSERT_EQ(vt6442_can_msg_processed_read(rqrx, &time, &count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(vt6442_can_msg_proc_request(nullptr), 5);
  EXPECT_EQ(vt6442_can_msg_processed_read(rm, &time, &count), 5);  // no notification registered
}

}  // namespace
