// The CAN module's LIN board: word packing both ways, the start against a slot started for
// CAN, the interrupt queues, the conflict with the UARTs, the time decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "../../ser/tests/ser3741_fixture.hpp"
#include "vtlin3741.h"

using namespace ser3741_test;

namespace {

class Lin : public SerialModule {
 protected:
  void SetUp() override {
    SerialModule::SetUp();
    vtlin_tp1_slot_forget(address);
    features = vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot];
    vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot] = features | 8u;
  }
  void TearDown() override {
    vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot] = features;
    SerialModule::TearDown();
  }
  vtlin_board_struct *start() {
    vtlin_board_struct *b = nullptr;
    EXPECT_EQ(vtlin_tp1_board_ptr_get(address, &b), 0);
    return b;
  }
  // Words the unit wrote into a channel's command ring since the last clear.
  std::vector<uint32_t> ring_words(uint32_t base, uint32_t channel, uint32_t entries = 256) {
    std::vector<std::array<uint32_t, 2>> w(512);
    w.resize(sim_can3741_writes(kSlot, reinterpret_cast<uint32_t(*)[2]>(w.data()), 512));
    std::vector<uint32_t> out;
    const uint32_t from = base + channel * entries * 2, to = from + entries * 2;
    for (auto &k : w)
      if (k[0] >= from && k[0] < to) out.push_back(k[1]);
    return out;
  }
  uint16_t features = 0;
};

TEST_F(Lin, WordsOfACommandAndOfAReply) {
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  uint32_t words[3] = {};
  vtlin_tp1_pack(five, 5, words);
  EXPECT_EQ(std::vector<uint32_t>(words, words + 3), (std::vector<uint32_t>{0x0102, 0x0304, 0x0500}));
  EXPECT_EQ(vtlin_tp1_board_convert_size(5), 3);
  EXPECT_EQ(vtlin_tp1_board_convert_size(4), 2);
  vtlin_board_struct *b = start();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(exited, -1);
  // Sent on CAN channel 4 + LIN channel with its length word.
  sim_can3741_log_clear(kSlot);
  ASSERT_EQ(vtlin_tp1_board_cmd_write(b, 1, 77, 5, five), 0);
  auto w = ring_words(0, 5);
  ASSERT_GE(w.size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 4), (std::vector<uint32_t>{3, 0x0102, 0x0304, 0x0500}));
  // A reply 0x0201 of an entry of channel 5 (4 has none): its low half is the first byte.
  // Entries registered after the LIN start are numbered from 15.
  vtlin_tp1_board_struct *t = reinterpret_cast<vtlin_tp1_board_struct *>(b);
  int32_t e5 = -1, e4 = -1;
  ASSERT_EQ(vtmcom_register(t->can_set, 5, &e5, 300, 8, 0, 0, nullptr), 0);
  ASSERT_EQ(vtmcom_register(t->can_set, 4, &e4, 300, 8, 0, 0, nullptr), 0);
  EXPECT_EQ(e5, 15);
  const uint32_t reply[2] = {0x0201, 0x0403};
  ASSERT_EQ(sim_can3741_record(kSlot, 5, (unsigned)e5, 2, reply), 0);
  uint8_t bytes[3] = {};
  int32_t command = 0, length = 0;
  ASSERT_EQ(vtlin_tp1_board_cmd_read(b, 0, 3, &command, &length, bytes), 0);
  EXPECT_EQ(command, 15);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 3), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(vtlin_tp1_board_cmd_read(b, 0, 3, &command, &length, bytes), 102);
  EXPECT_EQ(command, -1);
  // A reply of the firmware's own numbers (a received frame, 4) comes through as well.
  const uint32_t frame[1] = {0x2211};
  ASSERT_EQ(sim_can3741_record(kSlot, 4, 4, 1, frame), 0);
  ASSERT_EQ(vtlin_tp1_board_cmd_read(b, 0, 2, &command, &length, bytes), 0);
  EXPECT_EQ(command, 4);
  EXPECT_EQ(bytes[0], 0x11);
  EXPECT_EQ(bytes[1], 0x22);
  // Longer than the capacity allows.
  const uint32_t longer[4] = {1, 2, 3, 4};
  ASSERT_EQ(sim_can3741_record(kSlot, 4, (unsigned)e4, 4, longer), 0);
  EXPECT_EQ(vtlin_tp1_board_cmd_read(b, 0, 2, &command, &length, bytes), 108);
  // The same entry with a capacity beyond it (and beyond the operation's own word buffer):
  // its bytes are copied and reported, the rest of the caller's buffer is left as it was.
  std::vector<uint8_t> roomy(4000, 0xEE);
  ASSERT_EQ(vtlin_tp1_board_cmd_read(b, 0, 4000, &command, &length, roomy.data()), 0);
  EXPECT_EQ(length, 8);
  EXPECT_EQ(std::vector<uint8_t>(roomy.begin(), roomy.begin() + 8), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 4, 0}));
  EXPECT_EQ(std::count(roomy.begin() + 8, roomy.end(), 0xEE), 3992);
  uint8_t swap[4] = {1, 2, 3, 4};
  vtlin_tp1_swap_bytes(swap);
  EXPECT_EQ(std::vector<uint8_t>(swap, swap + 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  vtlin_tp1_swap_bytes2(swap);
  EXPECT_EQ(std::vector<uint8_t>(swap, swap + 4), (std::vector<uint8_t>{2, 1, 4, 3}));
}

TEST_F(Lin, StartOnASlotStartedForCanEnds) {
  can_tp1_communication_init(address, 0);  // variant 0 chosen
  ASSERT_EQ(exited, -1);
  can3741_msg_log_clear();
  vtlin_board_struct *b = nullptr;
  vtlin_tp1_board_ptr_get(address, &b);
  EXPECT_EQ(exited, 1);
  auto m = messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].module, 28);
  EXPECT_EQ(m[0].number, 100);
  EXPECT_STREQ(m[0].text, "vtlin_tp1_board_init TP1_M1 Module: Call vtlin_tp1_board_init() before");
  EXPECT_STREQ(m[1].text, "can_tp1_communication_init(), vtser_init() and ser_tp1_init()!");
  // Without the LIN feature: message 123.
  vtlin_tp1_slot_forget(address);
  exited = -1;
  vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot] = features & ~8u;
  vtlin_tp1_board_ptr_get(address, &b);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(messages().back().number, 123);
  EXPECT_STREQ(messages().back().text, "vtlin_tp1_board_init TP1_M1 Module: No LIN interface available.");
}

TEST_F(Lin, InterruptQueueAndConflicts) {
  vtlin_board_struct *b = start();
  ASSERT_NE(b, nullptr);
  vtlin_board_struct *again = nullptr;
  EXPECT_EQ(vtlin_tp1_board_ptr_get(address, &again), 0);
  EXPECT_EQ(again, b);
  uint16_t code = 0;
  EXPECT_EQ(vtlin_tp1_board_interrupt_read(b, &code), 102);
  EXPECT_EQ(vtlin_tp1_board_cmd_write(b, 0, VTLIN_TP1_CMD_INTERRUPT, 2, "ab"), 108);
  EXPECT_EQ(vtlin_tp1_board_interrupt_queue_is_selected(b), 0);
  vtlin_tp1_board_interrupt_queue_init(b, 5);
  EXPECT_EQ(vtlin_tp1_board_interrupt_queue_is_selected(b), 1);
  EXPECT_EQ(reinterpret_cast<vtlin_tp1_board_struct *>(b)->queue, 1);
  vtlin_tp1_board_interrupt_queue_init(b, 0);  // chosen once
  EXPECT_EQ(reinterpret_cast<vtlin_tp1_board_struct *>(b)->queue, 1);
  EXPECT_EQ(vtlin_tp1_board_interrupt_read(b, &code), 102);  // nothing waiting
  sim_can3741_log_clear(kSlot);
  const uint16_t flags = dpm()[CAN3741_DPM_U2M_FLAG];
  EXPECT_EQ(vtlin_tp1_board_cmd_write(b, 0, VTLIN_TP1_CMD_INTERRUPT, 2, "ab"), 0);
  auto w = ring_words(VTLIN_TP1_INT_BASE, 1, 64);  // the selected queue 1
  ASSERT_GE(w.size(), 2u);
  EXPECT_EQ(w[0], 1u);
  EXPECT_EQ(w[1], 0x6162u);
  EXPECT_EQ(w.back(), 0x8000u | VTLIN_TP1_CMD_INTERRUPT);
  EXPECT_EQ((flags ^ dpm()[CAN3741_DPM_U2M_FLAG]) & 2u, 2u);  // the module's sub-interrupt 1
  EXPECT_EQ(vtlin_tp1_board_is_ready(b), 1);
  // Entries of the LIN channels are numbered from 15 and 2048 on.
  vtlin_tp1_board_struct *t = reinterpret_cast<vtlin_tp1_board_struct *>(b);
  EXPECT_GE(t->can_set[4]->entry_count, 15u);
  EXPECT_EQ(t->int_set[1]->entry_count, 2048u);
  EXPECT_EQ(vtlin_tp1_is_conflict_with_vtser(b, 0), 0);
  EXPECT_EQ(vtlin_tp1_board_interrupt_read(b, &code), 102);
  // The firmware's interrupt 3 on queue 1: the layer's decode gives its number less one.
  vtmcom_channel_struct *q1 = t->int_set[1];
  const uint32_t at = q1->data_read_pos;
  dpm()[q1->data_ring + 2 * at] = 0x8000u | 3u;
  dpm()[q1->data_ring + 2 * ((at + 1) % 64)] = 0;
  EXPECT_EQ(vtlin_interrupt_decode((int32_t)kSlot), 2);
  EXPECT_EQ(vtlin_interrupt_decode((int32_t)kSlot), -1);
}

TEST_F(Lin, ScheduledHeaderGetsTheSlaveResponseThroughTheLayer) {
  const std::string path = "/tmp/zpr-lin3741-" + std::to_string(getpid()) + ".bus";
  {
    std::ofstream f(path);
    f << "channel 0 baud 19200 slot_us 10000\n"
         "frame 0 10 door ok 11 22 33\n"
         "frame 0 11 seat none\n"
         "schedule 0 10 11\n";
  }
  vtlin_board_struct *b = start();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(sim_can3741_lin_bus(kSlot, path.c_str()), 0);
  std::remove(path.c_str());
  struct Seen {
    int frames = 0, errors = 0;
    uint8_t id = 0, length = 0, data[3] = {};
  };
  static Seen seen;
  seen = Seen{};
  ASSERT_EQ(os_signal_connect(b->channel_signals[VTLIN_SIG_FRAME_RX][0], &seen,
                              [](void *user, void *reply) {
                                auto *s = static_cast<Seen *>(user);
                                const auto *r = static_cast<const uint8_t *>(reply);
                                s->frames++;
                                s->id = r[1];
                                s->length = r[3];
                                std::copy(r + 16, r + 19, s->data);
                              }),
            0);
  ASSERT_EQ(os_signal_connect(b->channel_signals[VTLIN_SIG_FRAME_RX_ERROR][0], &seen,
                              [](void *user, void *) { static_cast<Seen *>(user)->errors++; }),
            0);
  ASSERT_TRUE(eventually([&] {
    vtlin_board_update(b);
    return seen.frames >= 1 && seen.errors >= 1;
  }));
  EXPECT_EQ(seen.id, 0x10);
  EXPECT_EQ(seen.length, 3);
  EXPECT_EQ(std::vector<uint8_t>(seen.data, seen.data + 3), (std::vector<uint8_t>{0x11, 0x22, 0x33}));
  sim_can3741_lin_bus(kSlot, nullptr);
}

TEST_F(Lin, DecodingCountsTicks) {
  vtlin_board_struct b{};
  b.tick_period = 8.0 / 64e6;
  const uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_DOUBLE_EQ(vtlin_board_decode_to_float64(&b, one), b.tick_period);
  const uint8_t high[8] = {0, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_DOUBLE_EQ(vtlin_board_decode_to_float64(&b, high), b.tick_period * 4294967295.0);
}

TEST_F(Lin, ConflictWithAnOpenUart) {
  // The UART opened first makes the slot variant 0; the LIN board of another start is asked.
  vtser_channel_struct *h = vtser_init(address, 1, 64);
  ASSERT_NE(h, nullptr);
  vtlin_tp1_board_struct fake{};
  fake.address = address;
  EXPECT_EQ(vtlin_tp1_is_conflict_with_vtser(&fake.board, 1), 1);
  EXPECT_EQ(vtlin_tp1_is_conflict_with_vtser(&fake.board, 0), 0);
}

}  // namespace
