// VT6442 messages over multi-client ring buffers and the clearing of everything the slave
// delivered, against the board model on the stepped clock: clients read every record once
// at their own pace, a TX message's confirmations loop back into another message's ring,
// all-data-clear leaves nothing to read but callbacks still see their records.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vt6442_fixture.h"

namespace {

class Vt6442Ring : public Vt6442Msg {};

void send_rx(uint32_t id, uint8_t first) {
  const sim_vt6442_frame f = frame(id, 3, first);
  ASSERT_EQ(sim_xpb_vt6442_receive(kSlot, 0, &f), 0);
}

// Two clients that drop the oldest: one reads after each frame, one not at all. With room
// for two records the third overruns the idle one, which is told so once.
TEST_F(Vt6442Ring, ClientsReadEveryRecordOnceAtTheirOwnPace) {
  vt6442_can_msg_struct* m = vt6442_can_msg_rx_register(ch0, 1, 0x1A0, 0, kAll, -1);
  ASSERT_NE(m, nullptr);
  vt6442_can_msg_struct *eager = nullptr, *idle = nullptr;
  EXPECT_EQ(vt6442_can_vtmcr_client_create(m, VTMCR_DROP_OLDEST, nullptr, &eager), 100);  // no ring yet
  const uint32_t depth = 2;
  ASSERT_EQ(vt6442_can_msg_set(m, 16, &depth), 0);
  ASSERT_EQ(vt6442_can_vtmcr_client_create(m, VTMCR_DROP_OLDEST, nullptr, &eager), 0);
  ASSERT_EQ(vt6442_can_vtmcr_client_create(m, VTMCR_DROP_OLDEST, nullptr, &idle), 0);
  ASSERT_TRUE(eager && idle);
  ASSERT_EQ(m->client_count, 2u);
  EXPECT_EQ(m->clients[1], idle);
  EXPECT_NE(eager->client_index, idle->client_index);
  for (auto* c : {eager, idle}) {
    EXPECT_EQ(c->owner, m);
    EXPECT_EQ(c->msg_no, m->msg_no);
    EXPECT_EQ(c->kind, m->kind);
    EXPECT_EQ(c->flags, m->flags);
    EXPECT_EQ(c->ring, m->ring);
  }
  EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(eager), 5);
  for (uint8_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(static_cast<int>(k));
    send_rx(0x1A0, static_cast<uint8_t>(0x10 * (k + 1)));
    ASSERT_EQ(vt6442_can_msg_update_all(static_cast<int>(kSlot), 1), 0);
    EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(eager), 0);
    EXPECT_EQ(eager->processed, 1);
    EXPECT_EQ(eager->identifier, 0x1A0);
    EXPECT_EQ(eager->data[0], 0x10 * (k + 1));
    EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(eager), 5);
    EXPECT_EQ(eager->processed, 0);
  }
  // The idle client lost the first: the overrun once, then the rest in order.
  EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(idle), VTMCR_DROP_OLDEST);
  EXPECT_EQ(idle->data[0], 0x20);
  EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(idle), 0);
  EXPECT_EQ(idle->data[0], 0x30);
  EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(idle), 5);
  // Each keeps its own previous time stamp: the deltas agree.
  EXPECT_NEAR(idle->deltatime, eager->deltatime, 1e-7);
  EXPECT_GT(idle->deltatime, 0.0f);
  // Clearing the message clears its clients.
  vt6442_can_msg_clear(m);
  EXPECT_EQ(idle->datalen, 0);
  EXPECT_EQ(idle->timestamp, 0.0);
  EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(nullptr), 5);
}

// A TX message's confirmations (identifier and time stamp) in its ring; the loopback passes
// each into an RX message's ring with the TX message's data, in the target's parts.
TEST_F(Vt6442Ring, ConfirmationsLoopBackIntoAnotherMessagesRing) {
  vt6442_can_msg_struct* tx =
      vt6442_can_msg_tx_register(ch0, 2, 0x2B0, 0, VT6442_REC_ID | VT6442_REC_TIME, -1, 0, 0, 0);
  vt6442_can_msg_struct* target = vt6442_can_msg_rx_register(ch1, 3, 0x7F0, 0, kAll, -1);
  vt6442_can_msg_struct* delayed = vt6442_can_msg_tx_register(ch1, 3, 0x7F1, 0, VT6442_REC_DELAY, -1, 0, 0, 0);
  ASSERT_TRUE(tx && target && delayed);
  const uint32_t depth = 4;
  for (auto* m : {tx, target, delayed}) ASSERT_EQ(vt6442_can_msg_set(m, 16, &depth), 0);
  vt6442_can_msg_struct *txc = nullptr, *seen = nullptr;
  ASSERT_EQ(vt6442_can_vtmcr_client_create(tx, VTMCR_DROP_OLDEST, nullptr, &txc), 0);
  ASSERT_EQ(vt6442_can_vtmcr_client_create(target, VTMCR_DROP_OLDEST, nullptr, &seen), 0);

  EXPECT_EQ(vt6442_can_tx_msg_read_loopback(txc, target), 5);  // nothing sent yet
  const int32_t sent[3] = {0xA1, 0xA2, 0xA3};
  ASSERT_EQ(vt6442_can_msg_send_id(tx, 0x2B4, 3, sent, 0), 0);
  ASSERT_EQ(vt6442_can_msg_update_all(static_cast<int>(kSlot), 2), 0);
  txc->datalen = 3;  // the data the loopback carries are the message's own fields
  for (int k = 0; k < 3; ++k) txc->data[k] = sent[k];
  ASSERT_EQ(vt6442_can_tx_msg_read_loopback(txc, target), 0);
  EXPECT_EQ(txc->identifier, 0x2B4);
  EXPECT_GT(txc->timestamp, 0.0);
  ASSERT_EQ(vt6442_can_msg_read_from_vtmcr(seen), 0);
  EXPECT_EQ(seen->identifier, 0x2B4);
  EXPECT_EQ(seen->format, 0);
  EXPECT_EQ(seen->timestamp, txc->timestamp);
  EXPECT_EQ(seen->datalen, 3);
  EXPECT_EQ(std::vector<int32_t>(seen->data, seen->data + 4), (std::vector<int32_t>{0xA1, 0xA2, 0xA3, 0}));
  EXPECT_EQ(vt6442_can_tx_msg_read_loopback(txc, target), 5);  // one confirmation, passed on once

  // Written straight from the message: its last time stamp and the data given.
  const int32_t more[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_EQ(vt6442_can_tx_msg_wr_to_vtmcr(txc, 9, more, target), 0);  // at most 8
  ASSERT_EQ(vt6442_can_msg_read_from_vtmcr(seen), 0);
  EXPECT_EQ(seen->datalen, 8);
  EXPECT_EQ(seen->data[7], 8);
  EXPECT_EQ(seen->timestamp, txc->timestamp);

  // A target that wants a delay, one without a ring, a source that is no TX message.
  EXPECT_EQ(vt6442_can_tx_msg_wr_to_vtmcr(txc, 1, more, delayed), 5);
  vt6442_can_msg_struct* plain = vt6442_can_msg_rx_register(ch1, 3, 0x7F2, 0, kAll, -1);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(vt6442_can_tx_msg_wr_to_vtmcr(txc, 1, more, plain), 5);
  EXPECT_EQ(vt6442_can_tx_msg_wr_to_vtmcr(target, 1, more, seen), 100);
}

std::vector<uint32_t> called;
void count_call(vt6442_can_msg_struct*, const uint32_t* record) { called.push_back(record[4]); }

// Records waiting in the data rings, in a list, in a ring and a notification's answer: after
// the clear nothing is left to read, the callback saw its record, and the road works again.
TEST_F(Vt6442Ring, AllDataClearLeavesNothingToRead) {
  vt6442_can_msg_struct* list = vt6442_can_msg_rx_register(ch0, 0, 0x3A0, 0, kAll, -1);
  vt6442_can_msg_struct* ring = vt6442_can_msg_rx_register(ch0, 1, 0x3A1, 0, kAll, -1);
  vt6442_can_msg_struct* cb = vt6442_can_msg_rx_register(ch0, 2, 0x3A2, 0, kAll, -1);
  ASSERT_TRUE(list && ring && cb);
  const uint32_t depth = 4;
  ASSERT_EQ(vt6442_can_msg_set(ring, 16, &depth), 0);
  vt6442_can_msg_struct* client = nullptr;
  ASSERT_EQ(vt6442_can_vtmcr_client_create(ring, VTMCR_DROP_OLDEST, nullptr, &client), 0);
  called.clear();
  cb->callback = count_call;
  ASSERT_EQ(vt6442_can_msg_proc_register(list), 0);

  send_rx(0x3A0, 0x11);
  ASSERT_EQ(vt6442_can_msg_read(list), 0);  // fields filled
  send_rx(0x3A0, 0x12);
  send_rx(0x3A1, 0x21);
  ASSERT_EQ(vt6442_can_msg_update_all(static_cast<int>(kSlot), 1), 0);  // in the ring
  send_rx(0x3A1, 0x22);
  send_rx(0x3A2, 0x31);
  ASSERT_EQ(vt6442_can_msg_proc_request(list), 0);
  ASSERT_EQ(vt6442_can_msg_queue_level(list), 0u);

  vt6442_can_all_data_clear(base());
  EXPECT_EQ(called, (std::vector<uint32_t>{0x333231u}));
  EXPECT_EQ(list->datalen, 0);
  EXPECT_EQ(list->timestamp, 0.0);
  EXPECT_EQ(vt6442_can_msg_read(list), 5);
  EXPECT_EQ(vt6442_can_msg_read_from_vtmcr(client), 5);
  EXPECT_EQ(vt6442_can_msg_read(ring), 5);
  double time = 0;
  uint32_t count = 0;
  EXPECT_EQ(vt6442_can_msg_processed_read(list, &time, &count), 5);

  // New frames come through as before.
  send_rx(0x3A0, 0x13);
  send_rx(0x3A1, 0x23);
  ASSERT_EQ(vt6442_can_msg_read(list), 0);
  EXPECT_EQ(list->data[0], 0x13);
  ASSERT_EQ(vt6442_can_msg_update_all(static_cast<int>(kSlot), 1), 0);
  ASSERT_EQ(vt6442_can_msg_read_from_vtmcr(client), 0);
  EXPECT_EQ(client->data[0], 0x23);
  vt6442_can_all_data_clear(xpb_fast_form_base(kSlot == 0 ? 1 : 0));  // a board without communication
}

}  // namespace
