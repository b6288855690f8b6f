// CAN channels, messages and reception against the module model: bit timing, the words the
// stand-in decodes for each registration and send, the checks, reads with overwrites, frames
// both ways, the buffer warning, time conversions and unpacking.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <iterator>

#include "can3741_fixture.hpp"

using namespace can3741_test;

namespace {

// Puts both channels of the started module in service: ch0 with format 0 for standard identifiers,
// ch1 with format 4 for extended ones. A test must use the channel that fits its identifier's
// format.
class CanStarted : public CanModule {
 protected:
  void SetUp() override {
    CanModule::SetUp();
    start(standard());
    // take_exit returns to the driver, so a fatal start does not stop the test by itself. The
    // recorded status has to be asked for before the channels are set up.
    ASSERT_EQ(exited, -1);
    ch0 = can_tp1_channel_init(address, 0, 500000, 0, -1);
    ch1 = can_tp1_channel_init(address, 1, 500000, 4, -1);
    ASSERT_TRUE(ch0 && ch1);
    can_tp1_channel_start(ch0, 0);
    can_tp1_channel_start(ch1, 0);
    // Both logs are emptied last, so a test finds only the commands and messages it caused itself.
    sim_can3741_log_clear(kSlot);
    can3741_msg_log_clear();
  }
  // The last command of this header the firmware took.
  sim_can3741_command last(uint32_t header) {
    // Zeroed first: a header that was never sent gives an empty record, and the comparisons on it
    // fail instead of reading leftovers. The loop does not stop at the first match, so a later
    // command replaces an earlier one.
    sim_can3741_command found{};
    for (const auto &c : commands())
      if (c.header == header) found = c;
    return found;
  }
  can_tp1_channel_struct *ch0 = nullptr, *ch1 = nullptr;
};

}  // namespace

// Needs no started module, because the calculation takes its clock from can_tp1_cpu_freq, which
// the test fills itself. Each pair of timing words is also converted back to a rate.
TEST_F(CanModule, BitTimingTable) {
  struct Row {
    uint32_t clock, wanted, v1, v2, actual;
  };
  // The rows fit rate = clock / (2 * prescaler * quanta). With 0x86, 0x3F the prescaler is 6 + 1 =
  // 7 and the quanta are 1 + 16 + 4 = 21, so 24000000 / 294 gives 81632. In the 64 MHz rows bit 8
  // of the first word adds 64 to the prescaler: 0x149 is 9 + 64 + 1 = 74, and 64000000 / (2 * 74 *
  // 13) gives 33264.
  const Row rows[] = {
      {24000000, 1000000, 0x40, 0x18, 1000000}, {24000000, 500000, 0x80, 0x6F, 500000},
      {24000000, 125000, 0x83, 0x6F, 125000},   {24000000, 83333, 0x86, 0x3F, 81632},
      {24000000, 10000, 0x2F, 0x7F, 10000},     {36000000, 500000, 0x41, 0x1E, 500000},
      {36000000, 100000, 0x48, 0x2F, 100000},   {36000000, 11250, 0x3F, 0x7F, 11250},
      {64000000, 1000000, 0x41, 0x1C, 1000000}, {64000000, 33333, 0x149, 0x19, 33264},
      {64000000, 10000, 0x13F, 0x7F, 10000},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.wanted);
    can_tp1_cpu_freq[kSlot] = r.clock;
    can3741_msg_log_clear();
    uint32_t v1 = 0, v2 = 0;
    ASSERT_EQ(can_tp1_baudrate_calculate(address, 0, r.wanted, &v1, &v2, 0), 0);
    EXPECT_EQ(v1, r.v1);
    EXPECT_EQ(v2, r.v2);
    EXPECT_EQ(can_tp1_calculate_baudrate(v1, v2, r.clock), r.actual);
    // Here a deviation of any size is reported once: 33264 for 33333 is only 0.2 % off and still
    // leaves a message.
    EXPECT_EQ(messages().size(), r.actual == r.wanted ? 0u : 1u);
  }
  // Rates the search cannot serve are refused, not searched for ever or divided by.
  uint32_t v1, v2;
  // At 36 MHz the largest divider is 2 * 64 * 25 = 3200, so 11250 is the lowest rate and 10000 is
  // refused with 121. A rate of 0 gets the same code, one above 1000000 gets 122.
  can_tp1_cpu_freq[kSlot] = 36000000;
  EXPECT_EQ(can_tp1_baudrate_calculate(address, 0, 10000, &v1, &v2, 1), 121);
  EXPECT_EQ(can_tp1_baudrate_calculate(address, 0, 0, &v1, &v2, 1), 121);
  EXPECT_EQ(can_tp1_baudrate_calculate(address, 0, 1000001, &v1, &v2, 1), 122);
  // The clock table is global and outlives the test, so the entry goes back to 0.
  can_tp1_cpu_freq[kSlot] = 0;
}

// Range errors are fatal when they come through can_tp1_channel_init, which then returns null. A
// repeated init hands back the same channel structure instead of a new one.
TEST_F(CanModule, ChannelRangeAndSecondInit) {
  // Must be set before the start, since the driver derives the clock from these entries. 36 MHz is
  // chosen because 10000 lies below its lowest rate.
  vt3741_IO_cfg_section[ZPR_VT3741_IO_CPU + kSlot] = 2;
  vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + kSlot] = 0;  // 36 MHz
  start(standard());
  can3741_msg_log_clear();
  EXPECT_EQ(can_tp1_channel_init(address, 0, 10000, 0, -1), nullptr);
  EXPECT_EQ(messages().at(0).number, 121);
  // take_exit keeps the first status and ignores later ones, so it is re-armed before the next
  // expected failure.
  exited = -1;
  EXPECT_EQ(can_tp1_channel_init(address, 0, 1000001, 0, -1), nullptr);
  EXPECT_EQ(exited, 1);
  exited = -1;
  can_tp1_channel_struct *c = can_tp1_channel_init(address, 0, 500000, 0, -1);
  ASSERT_NE(c, nullptr);
  can_tp1_channel_start(c, -1);
  // Cleared between the two rounds, so that the count of two below covers the second init and
  // start alone.
  sim_can3741_log_clear(kSlot);
  EXPECT_EQ(can_tp1_channel_init(address, 0, 250000, 0, -1), c);
  can_tp1_channel_start(c, 0);
  auto cmds = commands();
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].header, 0x8000u | 60u);  // no 68 for a status sub-interrupt of -1
  EXPECT_EQ(cmds[0].words[5], 0u);
  EXPECT_EQ(cmds[1].header, 0x8000u | 93u);  // started before: only the queue is cleared
  // The configuration section is shared by the tests, so the slot becomes processor type 3 again.
  vt3741_IO_cfg_section[ZPR_VT3741_IO_SUBTYPE + kSlot] = 1;
}

// Follows one transmit and one receive message from registration through the sends to the channel
// settings. The order matters: the queued send has to fail before the transmit queue exists and
// succeed afterwards.
TEST_F(CanStarted, RegistrationWordsAsTheFirmwareTakesThem) {
  can_tp1_msg_struct *tx = can_tp1_msg_tx_register(ch0, 1, 0x123, 0, 0x07, 3, 0.0f, 0.0f, 0.0f);
  ASSERT_NE(tx, nullptr);
  auto r = last(0x8002u);
  EXPECT_EQ(r.queue, 1u);
  EXPECT_EQ(r.words[1], 23u);
  EXPECT_EQ(r.words[2], 13u);
  // Word 2 announced 13 parameters, and these are they. The first is inform 0x07 without its data
  // bit, giving 0x06; the identifier stands in the fifth, its upper half in the sixth.
  const uint32_t want[13] = {0x06, 3, 0, 0, 0x123, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < 13; ++k) EXPECT_EQ(r.words[3 + k], want[k]) << k;
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch1, 6, 0x1ABCDEF, 4, 0x17, -1);
  ASSERT_NE(rx, nullptr);
  r = last(0x8002u);
  EXPECT_EQ(r.queue, 0u);  // queue argument 6 maps to 0
  EXPECT_EQ(r.words[1], 30u);
  // Inform 0x17 goes out as 0x07, and sub-interrupt -1 as 0xFFFF. ch1 and format 4 account for the
  // two ones, and identifier 0x1ABCDEF is split into 0xCDEF and 0x1AB, low half first.
  const uint32_t rx_want[7] = {0x07, 0xFFFF, 1, 1, 0xCDEF, 0x1AB, 4};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(r.words[3 + k], rx_want[k]) << k;
  // Sends and their words.
  const int data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(can_tp1_msg_send(tx, 3, data, 0.0f), 0);
  auto s = last(0x8000u | 83u);
  EXPECT_EQ(s.n, 6u);
  EXPECT_EQ(s.words[3], 3u);
  // Data bytes travel two to a word, the earlier one in the low byte: 1 and 2 become 0x0201.
  EXPECT_EQ(s.words[4], 0x0201u);
  EXPECT_EQ(s.words[5], 0x0003u);  // the odd length's last byte alone, not data[3] beside it
  // A receive message takes no data to send, so the write is refused with 7 and not treated as
  // fatal.
  EXPECT_EQ(can_tp1_msg_write(rx, 2, data), 7);
  // A length above the eight bytes of a CAN frame is cut to 8 and still accepted.
  uint32_t twelve = 12;
  EXPECT_EQ(can_tp1_msg_set(tx, 32, &twelve), 0);
  EXPECT_EQ(last(0x8000u | 85u).words[2], 8u);
  // Transmit queue: 15 s warns and goes as 10 s; a queued send without a queue is 153.
  EXPECT_EQ(can_tp1_msg_send_id_queued(tx, 0x55, 1, data), 153);
  EXPECT_EQ(exited, -1);
  can3741_msg_log_clear();
  EXPECT_EQ(can_tp1_msg_txqueue_init(tx, 1, 15.0f), 0);
  EXPECT_EQ(messages().at(0).number, 301);
  auto q = last(0x8000u | 89u);
  // Times are sent as a 32-bit tick count in two words, low half first, and are put together again
  // for the comparison.
  EXPECT_EQ(q.words[2] | q.words[3] << 16, can_tp1_tstamp2tcount(address, 10.0f));
  EXPECT_EQ(can_tp1_msg_send_id_queued(tx, 0x55, 1, data), 0);
  // The other sends, each with its command and words.
  struct Send {
    // The bare command number; the 0x8000 bit of the header is added when the command is looked
    // up.
    uint32_t command;
    std::vector<uint32_t> words;
  };
  ASSERT_EQ(can_tp1_msg_trigger(tx, 0.0f), 0);
  ASSERT_EQ(can_tp1_msg_write(tx, 4, data), 0);
  ASSERT_EQ(can_tp1_msg_send_id(tx, 0x7FF, 2, data, 0.0f), 0);
  ASSERT_EQ(can_tp1_msg_send_id_queued(tx, 0x7FE, 1, data), 0);
  // The identifier is again split into two words, and the length comes before the data. In command
  // 90 the single byte 1 fills its word as 0x0001, without data[1] beside it.
  const Send sends[] = {{45, {0, 0, 0}},
                        {58, {0, 4, 0x0201, 0x0403}},
                        {86, {0, 0x7FF, 0, 0, 0, 2, 0x0201, 0}},
                        {90, {0, 0x7FE, 0, 1, 0x0001}}};
  for (const auto &k : sends) {
    auto c = last(0x8000u | k.command);
    // Checked as an assertion before the loop, so that the words compared are words the command
    // really had.
    ASSERT_EQ(c.n, k.words.size()) << k.command;
    for (size_t i = 0; i < k.words.size(); ++i) EXPECT_EQ(c.words[i], k.words[i]) << k.command << " word " << i;
  }
  // Sending with an identifier of its own changes the message itself: the structure keeps the one
  // used last.
  EXPECT_EQ(tx->identifier, 0x7FEu);
  // A baud-rate change warns only beyond 1 %, and is refused out of range.
  can3741_msg_log_clear();
  // At 64 MHz the nearest rate is 33264, about 0.2 % low, so this change passes without a message.
  EXPECT_EQ(can_tp1_channel_set(ch0, 92, 33333), 0);
  EXPECT_TRUE(messages().empty());
  auto b = last(0x8000u | 92u);
  EXPECT_EQ(b.words[1], ch0->btr0);
  EXPECT_EQ(can_tp1_channel_set(ch0, 92, 20000000), 122);
  // An unknown function number gives 160 and a null channel 161. Both come back as return values.
  EXPECT_EQ(can_tp1_channel_set(ch0, 77, 1), 160);
  EXPECT_EQ(can_tp1_channel_set(nullptr, 92, 1), 161);
}

// Every row breaks one rule, and the registration must return null, exit with 1 and leave the code
// of that rule. Afterwards the limits on the number of messages are reached.
TEST_F(CanStarted, ChecksInOrder) {
  struct Case {
    const char *what;
    int subint, format;
    uint32_t id;
    float start, repetition, timeout;
    int code;
  };
  // The rows for start and repetition carry a timeout of 1, because with a timeout of 0 the times
  // are not checked and the registration would succeed. Identifier 0x800 is the first that no
  // longer fits the 11 bits of a standard frame.
  const Case cases[] = {
      {"sub-interrupt", 15, 0, 1, 0, 0, 0, 141},
      {"format", 1, 2, 1, 0, 0, 0, 140},
      {"timeout low", 1, 0, 1, 0, 0, 1e-6f, 149},
      {"timeout high", 1, 0, 1, 0, 0, 101, 148},
      {"start", 1, 0, 1, 421, 0, 1, 145},
      {"repetition", 1, 0, 1, 0, 101, 1, 146},
      {"repetition low", 1, 0, 1, 0, 1e-6f, 1, 147},
      {"standard id 0x800", 1, 0, 0x800, 0, 0, 0, 143},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.what);
    exited = -1;
    can3741_msg_log_clear();
    EXPECT_EQ(can_tp1_msg_tx_register(ch0, 0, k.id, k.format, 0, k.subint, k.start, k.repetition, k.timeout), nullptr);
    EXPECT_EQ(exited, 1);
    EXPECT_EQ(vt3741_last_msg_number, k.code);
  }
  exited = -1;
  EXPECT_NE(can_tp1_msg_tx_register(ch0, 0, 1, 0, 0, 1, 500.0f, 0, 0), nullptr);  // no timing check at timeout 0
  // Ten RM messages are accepted on the module; the eleventh is refused with 150.
  for (int k = 0; k < 10; ++k) ASSERT_NE(can_tp1_msg_rm_register(ch0, 1, 0x100 + k, 0, 0, -1), nullptr);
  EXPECT_EQ(can_tp1_msg_rm_register(ch0, 1, 0x200, 0, 0, -1), nullptr);
  EXPECT_EQ(vt3741_last_msg_number, 150);
  exited = -1;
  // Fills the slot up to 100 messages, counting those registered above and spreading the new ones
  // over queues 0 to 3. A refused registration would leave the count where it is, so the exit
  // status also ends the loop.
  while (can_tp1_msg_no[kSlot] < 100 && exited < 0)
    can_tp1_msg_tx_register(ch0, (int)can_tp1_msg_no[kSlot] % 4, 0x300, 0, 0, -1, 0, 0, 0);
  ASSERT_EQ(exited, -1);
  EXPECT_EQ(can_tp1_msg_tx_register(ch0, 3, 0x301, 0, 0, -1, 0, 0, 0), nullptr);
  EXPECT_EQ(vt3741_last_msg_number, 144);
}

// Read results used here: 6 means data was read but older data had been overwritten, 5 means
// nothing new. A null message also gives 5.
TEST_F(CanStarted, ReceptionOverwriteAndFramesBothWays) {
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch0, 2, 0x321, 0, 0x07, -1);
  ASSERT_NE(rx, nullptr);
  sim_can3741_frame f{0x321, 0, 0, 2, {0xA1, 0xA2}};
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  f.data[0] = 0xB1;
  // With three bytes the second frame is 0xB1, 0xA2, 0: data[1] stays from the first frame, and
  // data[2] is the zero left by the initialiser. The single read must show this frame complete.
  f.dlc = 3;
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  EXPECT_EQ(can_tp1_msg_read(rx), 6);
  EXPECT_EQ(rx->datalen, 3);
  EXPECT_EQ(rx->data[0], 0xB1);
  EXPECT_EQ(rx->data[1], 0xA2);
  EXPECT_EQ(rx->data[2], 0);
  EXPECT_EQ(rx->identifier, 0x321u);
  EXPECT_GT(rx->timestamp, 0.0);
  EXPECT_EQ(can_tp1_msg_read(rx), 5);
  EXPECT_EQ(can_tp1_msg_read(nullptr), 5);
  // A transmit message's frame reaches the bus intact.
  can_tp1_msg_struct *tx = can_tp1_msg_tx_register(ch1, 3, 0x1234567, 4, 0, -1, 0, 0, 0);
  ASSERT_NE(tx, nullptr);
  const int data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
  ASSERT_EQ(can_tp1_msg_send(tx, 8, data, 0.0f), 0);
  sim_can3741_frame out[4];
  unsigned chans[4];
  // The count returned is 1, so only the first entries of chans and out may be looked at.
  ASSERT_EQ(sim_can3741_sent(kSlot, chans, out, 4), 1u);
  EXPECT_EQ(chans[0], 1u);
  EXPECT_EQ(out[0].id, 0x1234567u);
  EXPECT_EQ(out[0].ext, 1u);
  EXPECT_EQ(out[0].dlc, 8u);
  for (int k = 0; k < 8; ++k) EXPECT_EQ(out[0].data[k], data[k]);
}

// A receive message's queue set deeper: entries come out oldest first, the oldest lost
// when one more arrives (the first read says so), and after clearing all data only what
// arrives from then on is read.
TEST_F(CanStarted, DeeperQueueKeepsTheNewestInOrder) {
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch0, 1, 0x222, 0, 0x07, -1);
  ASSERT_NE(rx, nullptr);
  const uint32_t depth = 3;
  // Function 8 sets the depth of the message's queue. This is done before the first frame arrives.
  ASSERT_EQ(can_tp1_msg_set(rx, 8, &depth), 0);
  auto receive = [&](uint8_t first_byte) {
    sim_can3741_frame f{0x222, 0, 0, 1, {first_byte}};
    ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  };
  // Four frames into three places: byte 1 is lost, and 2, 3 and 4 remain.
  for (int b = 1; b <= 4; ++b) receive(b);
  // The reads below take from memory only, so the frames must first be fetched from the module.
  can_tp1_msg_copy_all_to_mem(address);
  EXPECT_EQ(can_tp1_msg_queue_level(rx), 3);
  // The loss is reported with the first entry alone. The following reads return 0, and a fourth
  // finds the queue empty and returns 5.
  const struct {
    int result, first_byte;
  } reads[] = {{6, 2}, {0, 3}, {0, 4}};
  for (const auto &r : reads) {
    EXPECT_EQ(can_tp1_msg_read_from_mem(rx), r.result);
    EXPECT_EQ(rx->data[0], r.first_byte);
  }
  EXPECT_EQ(can_tp1_msg_read_from_mem(rx), 5);
  EXPECT_EQ(can_tp1_msg_queue_level(rx), 0);

  receive(7);
  receive(8);
  can_tp1_msg_copy_all_to_mem(address);
  can_tp1_all_data_clear(address);
  EXPECT_EQ(can_tp1_msg_queue_level(rx), 0);
  receive(9);
  // The result is 0 and not 6, so the clear also removed any trace of the entries 7 and 8 it
  // dropped.
  EXPECT_EQ(can_tp1_msg_read(rx), 0);
  EXPECT_EQ(rx->data[0], 9);
  EXPECT_EQ(can_tp1_msg_read(rx), 5);
}

// A hundred frames arrive while nobody empties the queue. Frames are lost, yet the module asks for
// help once and does not repeat the warning for each frame.
TEST_F(CanStarted, FloodRaisesOneBufferWarning) {
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch0, 1, 0x10, 0, 0x07, -1);
  ASSERT_NE(rx, nullptr);
  // The interrupt is enabled so that the warning can be delivered; TearDown disables it again.
  vt3741_enable_hardware_int(5);
  sim_can3741_frame f{0x10, 0, 0, 8, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Taken as a base, because the test asks whether the count rises and not for its absolute value.
  const uint32_t lost = sim_can3741_lost(kSlot);
  uint32_t l = vt3741_lock();  // the model is not read meanwhile
  for (int k = 0; k < 100; ++k) sim_can3741_receive(kSlot, 0, &f);
  vt3741_unlock(l);
  EXPECT_GT(sim_can3741_lost(kSlot), lost);
  EXPECT_EQ(sim_can3741_warnings(kSlot), 1u);
  EXPECT_EQ(can_tp1_msg_read(rx), 6);
}

// Works on the conversion functions directly, without starting the module.
TEST_F(CanModule, TimeAndPacking) {
  // One tick is 8 clock cycles, so at 24 MHz one second is 3000000 ticks.
  can_tp1_timerticks[kSlot] = 8.0 / 24000000.0;
  EXPECT_EQ(can_tp1_tstamp2tcount(address, 1.0f), 3000000u);
  EXPECT_DOUBLE_EQ(can_tp1_tcount2tstamp(address, 3000000, 0), 1.0);
  // Values outside 32 bits are held at the nearest limit instead of wrapping. Negative values
  // within range keep their two's complement form, so -2 becomes 0xFFFFFFFE.
  EXPECT_EQ(can_tp1_count_convert(5e9), 0xFFFFFFFFu);
  EXPECT_EQ(can_tp1_count_convert(-3e9), 0x80000000u);
  EXPECT_EQ(can_tp1_count_convert(-2.0), 0xFFFFFFFEu);
  uint32_t words[4] = {0x0201, 0x0403, 0xFFFF, 0xFFFF};
  // Filled with 9 to show that the bytes behind the length are set to 0 and not left alone. With
  // length 3 the 4 in the high half of 0x0403 must not appear.
  int bytes[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  can_tp1_unpack_block_16in8(words, bytes, 3);
  EXPECT_EQ(std::vector<int>(bytes, bytes + 8), (std::vector<int>{1, 2, 3, 0, 0, 0, 0, 0}));
  uint32_t none[4] = {0xAAAA, 0, 0, 0};
  can_tp1_unpack_block_16in8(none, bytes, 0);
  EXPECT_EQ(none[0], 0xAAAAu);  // length 0 writes nothing into the words
  EXPECT_EQ(bytes[0], 0);
  // The 31-bit wrap: count below the last one adds 0x7FFFFFFF.
  can_tp1_msg_struct m{};
  m.inform = CAN_TP1_INFORM_TIME;
  m.timecount = 0x7FFFFFF0u;
  // The new count is 0x10, low word first. The expected difference is computed in unsigned 32-bit
  // arithmetic: 0x10 - 0x7FFFFFF0 + 0x7FFFFFFF wraps to 0x1F, which is 31 ticks or about 10
  // microseconds.
  const uint32_t w[3] = {0x0010, 0, 0};
  can_tp1_msg_decode(&m, w);
  EXPECT_NEAR(m.deltatime, (0x10u - 0x7FFFFFF0u + 0x7FFFFFFFu) * (8.0 / 24000000.0), 1e-3);
}

TEST_F(CanStarted, RemoteAndRequestRegistrations) {
  struct Case {
    const char *what;
    uint32_t function, words;
  };
  can_tp1_msg_struct *rm = can_tp1_msg_rm_register(ch0, 2, 0x222, 0, 0x17, 4);
  ASSERT_NE(rm, nullptr);
  auto r = last(0x8002u);
  EXPECT_EQ(r.words[1], 26u);
  EXPECT_EQ(r.words[2], 7u);
  EXPECT_EQ(r.words[3], 0x16u);  // inform without its data bit
  EXPECT_EQ(r.words[7], 0x222u);
  // Fixes the tick at 125 ns, so the tick counts expected below do not depend on what the start
  // measured or chose.
  can_tp1_timerticks[kSlot] = 8.0 / 64000000.0;
  // 420 s divided by 125 ns is 3360000000 ticks, more than a signed 32-bit number can hold but
  // still within an unsigned one.
  can_tp1_msg_struct *rq = can_tp1_msg_rqtx_register(ch0, 3, 0x333, 0, 0x05, 5, 420.0f, 0.5f, 1.0f);
  ASSERT_NE(rq, nullptr);
  r = last(0x8002u);
  EXPECT_EQ(r.words[1], 33u);
  EXPECT_EQ(r.words[2], 13u);
  // 420 s at 64 MHz is above 2^31 ticks and goes unchanged as its two halves.
  const uint32_t start = can_tp1_tstamp2tcount(address, 420.0f);
  EXPECT_GT(start, 0x80000000u);
  EXPECT_EQ(r.words[10] | r.words[11] << 16, start);
  EXPECT_EQ(r.words[12] | r.words[13] << 16, can_tp1_tstamp2tcount(address, 0.5f));
  EXPECT_EQ(r.words[14] | r.words[15] << 16, can_tp1_tstamp2tcount(address, 1.0f));
  // The receiving side of a request takes its queue and number from rq, so it must be registered
  // after it. A null request is refused with 151.
  can_tp1_msg_struct *rqrx = can_tp1_msg_rqrx_register(rq, 0x17, 6);
  ASSERT_NE(rqrx, nullptr);
  r = last(0x8002u);
  EXPECT_EQ(r.queue, 3u);
  EXPECT_EQ(r.words[1], 61u);
  EXPECT_EQ(r.words[2], 4u);
  EXPECT_EQ(r.words[3], 0x07u);
  EXPECT_EQ(r.words[5], static_cast<uint32_t>(rq->msg_no));
  EXPECT_EQ(rqrx->msg_no, rq->msg_no);
  EXPECT_EQ(can_tp1_msg_rqrx_register(nullptr, 0, -1), nullptr);
  EXPECT_EQ(vt3741_last_msg_number, 151);
  // Sleep and wake-up by kind.
  EXPECT_EQ(can_tp1_msg_sleep(rm), 0);
  EXPECT_EQ(last(0x8000u | 27u).words[0], static_cast<uint32_t>(rm->msg_no));
  EXPECT_EQ(can_tp1_msg_rqtx_activate(rq), 0);
  EXPECT_EQ(last(0x8000u | 35u).words[0], static_cast<uint32_t>(rq->msg_no));
}

// Runs through the inform bits one combination at a time: bit 0 asks for the data, bit 2 for the
// time. Identifier and format must be right in every combination, even where the registration
// alone can supply them.
TEST_F(CanStarted, DecodeByInform) {
  struct Case {
    int inform;
    uint32_t id;
    bool ext;
  };
  const Case cases[] = {{0x01, 0x10, false}, {0x03, 0x11, false}, {0x07, 0x1234567, true},
                        {0x06, 0x13, false}, {0x05, 0x14, false}, {0x17, 0x15, false}};
  can_tp1_timerticks[kSlot] = 8.0 / 64000000.0;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.inform);
    // Every case uses an identifier of its own, so messages registered by earlier cases do not
    // take its frame.
    can_tp1_msg_struct *rx = can_tp1_msg_rx_register(k.ext ? ch1 : ch0, 1, k.id, k.ext ? 4 : 0, k.inform, -1);
    ASSERT_NE(rx, nullptr);
    sim_can3741_frame f{k.id, k.ext, 0, 5, {1, 2, 3, 4, 5}};
    // Read before the frame arrives, as the lower bound for its time stamp. It is cut to 31 bits
    // below because the message's count wraps there.
    const uint64_t before = sim_can3741_time(kSlot);
    ASSERT_EQ(sim_can3741_receive(kSlot, k.ext ? 1 : 0, &f), 0);
    ASSERT_EQ(can_tp1_msg_read(rx), 0);
    EXPECT_EQ(rx->processed, 1);
    EXPECT_EQ(rx->datalen, k.inform & 1 ? 5 : 0);
    // data[4] is the last of the five bytes. Without the data bit both the length and the data
    // stay 0, although the frame carried five bytes.
    EXPECT_EQ(rx->data[4], k.inform & 1 ? 5 : 0);
    EXPECT_EQ(rx->identifier, k.id);
    EXPECT_EQ(rx->format, k.ext ? 4 : 0);
    if (k.inform & 4) {
      EXPECT_GE(rx->timecount, static_cast<uint32_t>(before & 0x7FFFFFFFu));
      EXPECT_NEAR(rx->timestamp, rx->timecount * (8.0 / 64000000.0), 1e-9);
    } else {
      EXPECT_EQ(rx->timecount, 0u);
    }
  }
}

// Three exchanges with the same pattern: register, request, then read. A read without new data
// returns 5.
TEST_F(CanStarted, ServicesMemoryAndProcessedThroughTheModule) {
  can_tp1_msg_struct *tx = can_tp1_msg_tx_register(ch0, 0, 0x77, 0, 0, -1, 0, 0, 0);
  ASSERT_NE(tx, nullptr);
  const int data[8] = {1, 2};
  ASSERT_EQ(can_tp1_msg_send(tx, 2, data, 0.0f), 0);
  ASSERT_EQ(can_tp1_msg_send(tx, 2, data, 0.0f), 0);
  can_tp1_msg_processed_register(tx);
  ASSERT_NE(tx->processed_record, nullptr);
  ASSERT_EQ(can_tp1_msg_processed_request(tx), 0);
  // Both results start at -1, so the checks below show that the read filled them in.
  double when = -1;
  int flag = -1;
  ASSERT_EQ(can_tp1_msg_processed_read(tx, &when, &flag), 0);
  EXPECT_EQ(flag, 2);
  EXPECT_GT(when, 0.0);
  EXPECT_EQ(can_tp1_msg_processed_read(tx, &when, &flag), 5);
  // The stand-in answers a service with its frames sent and received per pair.
  can_tp1_service_struct *s = can_tp1_service_register(ch0, 0x01 | 0x02);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(can_tp1_service_request(s), 0);
  ASSERT_EQ(can_tp1_service_read(s), 0);
  EXPECT_EQ(s->bus_status, 0u);
  EXPECT_EQ(s->values[0], 2u);
  EXPECT_EQ(can_tp1_service_read(nullptr), 5);
  // Module memory written on a queue and read back on channel 6.
  int32_t wr = -1, rd = -1;
  can_tp1_mem_write_register(address, 2, &wr, 100, 3);
  can_tp1_mem_read_register(address, 0, &rd, 100, 3);
  ASSERT_EQ(exited, -1);
  const uint32_t words[3] = {0x1111, 0x2222, 0x3333};
  ASSERT_EQ(can_tp1_mem_write(address, 2, wr, words), 0);
  ASSERT_EQ(can_tp1_mem_read_request(address, 0, rd), 0);
  uint32_t back[3] = {0};
  ASSERT_EQ(can_tp1_mem_read(address, 0, rd, back), 0);
  EXPECT_EQ(std::vector<uint32_t>(back, back + 3), std::vector<uint32_t>(words, words + 3));
}

// Checks how a time of day is split for the module and how the alive counter is started and read.
TEST_F(CanStarted, TimeCountAndAliveSignal) {
  can_tp1_timerticks[kSlot] = 8.0 / 64000000.0;
  can_tp1_timecount_set(address, 1000.0);
  // Volatile, since the model changes these words while the test looks at them.
  volatile uint16_t *dp = sim_can3741_dpm(kSlot);
  const uint32_t count = dp[CAN3741_DPM_GO_ON] | dp[CAN3741_DPM_TIME_HIGH] << 16;
  EXPECT_EQ(dp[CAN3741_DPM_TIME_OVERFLOW], 3u);
  // One overflow is 2^31 ticks of 125 ns, or 268.435456 s. 1000 s holds three of them, and the
  // remaining 194.693632 s is a count of 1557549056.
  EXPECT_EQ(count, static_cast<uint32_t>((1000.0 - 3 * 268.435456) / 125e-9));
  // The module took the new time on sub-interrupt 0.
  EXPECT_NEAR(static_cast<double>(sim_can3741_time(kSlot)) * 125e-9, 1000.0, 0.01);
  can_tp1_cpu_freq[kSlot] = 24000000u;
  double period = 0.1;
  can_tp1_alive_signal_enable(address, &period);
  // 0.1 s at 24 MHz is 9375 steps of 256 cycles, and 65536 - 9375 = 56161. The division leaves no
  // remainder, so the period handed back is unchanged.
  EXPECT_EQ(last(0x8000u | 88u).words[0], 56161u);
  EXPECT_DOUBLE_EQ(period, 0.1);
  uint16_t counter = 0, diff = 1;
  can_tp1_alive_signal_read(address, &counter, &diff);
  // Under the lock the module's counter stands still between the two reads, so the second
  // difference must be 0. diff was preset to 1 to show that it is written.
  uint32_t l = vt3741_lock();
  can_tp1_alive_signal_read(address, &counter, &diff);
  EXPECT_EQ(diff, 0u);
  EXPECT_EQ(can_tp1_alive(address), 1);
  vt3741_unlock(l);
  can_tp1_cpu_freq[kSlot] = 64000000u;
}

// Two readers of one ring each keep their own position: what a has read is still there for b.
TEST_F(CanStarted, RingBufferClientsSeeEveryEntry) {
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch0, 0, 0x44, 0, 0x03, -1);
  ASSERT_NE(rx, nullptr);
  const uint32_t depth = 16;
  // Function 16 gives the message its ring. It must exist before the clients are created on it.
  ASSERT_EQ(can_tp1_msg_set(rx, 16, &depth), 0);
  can_tp1_msg_struct *a = nullptr, *b = nullptr;
  ASSERT_EQ(can_tp1_vtmcr_client_create(rx, 1, nullptr, &a), 0);
  ASSERT_EQ(can_tp1_vtmcr_client_create(rx, 1, nullptr, &b), 0);
  for (uint8_t k = 0; k < 5; ++k) {
    sim_can3741_frame f{0x44, 0, 0, 1, {k}};
    ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  }
  // Clients read from the ring only, so the received frames are brought there first.
  can_tp1_msg_update_all(rx->slot, rx->queue);
  for (auto *c : {a, b})
    for (int k = 0; k < 5; ++k) {
      ASSERT_EQ(can_tp1_msg_read_from_vtmcr(c), 0) << k;
      EXPECT_EQ(c->data[0], k);
      EXPECT_EQ(c->owner, rx);
    }
  EXPECT_EQ(can_tp1_msg_read_from_vtmcr(a), 5);
  // A loopback target that wants the time count from a transmit message without it: 5.
  can_tp1_msg_struct *tx = can_tp1_msg_tx_register(ch0, 1, 0x45, 0, 0x02, -1, 0, 0, 0);
  can_tp1_msg_struct *timed = can_tp1_msg_rx_register(ch0, 2, 0x46, 0, 0x05, -1);
  ASSERT_TRUE(tx && timed);
  ASSERT_EQ(can_tp1_msg_set(timed, 16, &depth), 0);
  can_tp1_msg_struct *reader = nullptr;
  ASSERT_EQ(can_tp1_vtmcr_client_create(timed, 1, nullptr, &reader), 0);
  const int data[8] = {7};
  // The refused write leaves nothing behind in the ring, which the read by the client confirms
  // with 5.
  EXPECT_EQ(can_tp1_tx_msg_write_to_vtmcr(tx, 1, data, timed), 5);
  EXPECT_EQ(can_tp1_msg_read_from_vtmcr(reader), 5);
  EXPECT_EQ(can_tp1_tx_msg_write_to_vtmcr(tx, 1, data, rx), 0);  // rx wants id and data: written
  for (auto *c : {a, b}) {
    EXPECT_EQ(can_tp1_msg_read_from_vtmcr(c), 0);
    // The entry carries the identifier of the transmit message, 0x45, and not the 0x44 its target
    // was registered with.
    EXPECT_EQ(c->identifier, 0x45u);
    EXPECT_EQ(c->data[0], 7);
  }
}

TEST_F(CanStarted, DispatcherServesTheBufferWarning) {
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch0, 1, 0x50, 0, 0x03, 7);
  ASSERT_NE(rx, nullptr);
  // Static, because the handler is passed without captures and can reach nothing local. It
  // therefore keeps its values between runs and is zeroed each time.
  static int calls[16];
  std::fill(std::begin(calls), std::end(calls), 0);
  can_tp1_subint_handler_install(address, [](uint32_t, int n) {
    if (n >= 0 && n < 16) calls[n]++;
  });
  sim_can3741_frame f{0x50, 0, 0, 1, {0x5A}};
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  // The module's firmware reports queue 1 filling up: the dispatcher drains it, and the
  // message's own sub-interrupt reaches the handler.
  sim_can3741_dpm(kSlot)[CAN3741_DPM_STATE0] = 1;
  ASSERT_EQ(sim_can3741_subint(kSlot, 15), 0);
  // The interrupt is not enabled in this test; the dispatcher is called by hand and told the line
  // through this variable.
  vt3741_last_int_vector = 5;
  can_tp1_int_handler();
  EXPECT_EQ(calls[7], 1);
  EXPECT_EQ(sim_can3741_dpm(kSlot)[CAN3741_DPM_STATE0], 0u);
  EXPECT_EQ(can_tp1_msg_read_from_mem(rx), 0);  // already drained: no read of the ring needed
  EXPECT_EQ(rx->data[0], 0x5A);
  // Queue numbers of the LIN layer (4, 5) and unknown ones are left alone.
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  for (uint16_t q : {4, 5, 9}) {
    sim_can3741_dpm(kSlot)[CAN3741_DPM_STATE0] = q;
    can_tp1_bufferwarn_handler(address);
    EXPECT_EQ(can_tp1_msg_read_from_mem(rx), 5) << q;
  }
  // Sub-interrupt requests: 15 is sent, 16 is fatal.
  EXPECT_EQ(can_tp1_subint_request(address, 15), 0);
  EXPECT_EQ(last(0x8000u | 84u).words[0], 15u);
  EXPECT_EQ(exited, -1);
  can_tp1_subint_request(address, 16);
  EXPECT_EQ(exited, 1);
  EXPECT_EQ(vt3741_last_msg_number, 141);
  // A line no slot's map names is ignored.
  vt3741_last_int_vector = 9;
  can_tp1_int_handler();
  // Removes the handler again, so that it is not called from a later test.
  can_tp1_subint_handler_install(address, nullptr);
}

// The message is only written, never sent or triggered: the frames come from its start time and
// repetition of 1 ms.
TEST_F(CanStarted, TimedTransmitRepeats) {
  can_tp1_msg_struct *tx = can_tp1_msg_tx_register(ch0, 0, 0x60, 0, 0, -1, 0.001f, 0.001f, 0.0f);
  ASSERT_NE(tx, nullptr);
  const int data[8] = {6};
  ASSERT_EQ(can_tp1_msg_write(tx, 1, data), 0);
  sim_can3741_frame out[8];
  unsigned n = 0;
  // The loop ends after three frames or one second of the stepped clock, so a message that never
  // repeats fails the test instead of hanging it.
  const double t0 = vt3741_timebase_fltread();
  while (n < 3 && vt3741_timebase_fltread() - t0 < 1.0) n = sim_can3741_sent(kSlot, nullptr, out, 8);
  ASSERT_GE(n, 3u);
  for (unsigned k = 0; k < n; ++k) {
    EXPECT_EQ(out[k].id, 0x60u);
    EXPECT_EQ(out[k].data[0], 6);
  }
}

// The clear of all data walks every entry of the message queues: a memory-write entry
// registered before a message (queue 1) or after one (queue 2) has no message behind it.
// The heap is left dirty first, so that a map slot never set is no null by luck.
TEST_F(CanStarted, ClearingAllDataWithMemoryWriteEntriesInEitherOrder) {
  for (size_t size : {16u, 24u, 32u}) {
    void *dirty = malloc(size);
    ASSERT_NE(dirty, nullptr);
    memset(dirty, 0xA5, size);
    free(dirty);
  }
  int32_t wr1 = -1, wr2 = -1;
  // On queue 1 the memory entry comes before the message, on queue 2 behind it, so both positions
  // are covered by one clear.
  can_tp1_mem_write_register(address, 1, &wr1, 100, 2);
  can_tp1_msg_struct *first = can_tp1_msg_rx_register(ch0, 1, 0x301, 0, 0x07, -1);
  can_tp1_msg_struct *second = can_tp1_msg_rx_register(ch0, 2, 0x302, 0, 0x07, -1);
  can_tp1_mem_write_register(address, 2, &wr2, 120, 2);
  ASSERT_EQ(exited, -1);
  ASSERT_TRUE(first && second);
  // Both messages get a pending frame, otherwise the empty reads at the end would prove nothing.
  for (uint32_t id : {0x301u, 0x302u}) {
    sim_can3741_frame f{id, 0, 0, 2, {0xA1, 0xA2}};
    ASSERT_EQ(sim_can3741_receive(kSlot, 0, &f), 0);
  }
  can_tp1_all_data_clear(address);
  for (can_tp1_msg_struct *m : {first, second}) {
    SCOPED_TRACE(m->identifier);
    EXPECT_EQ(can_tp1_msg_read(m), 5) << "nothing left to read";
    EXPECT_EQ(m->data[0], 0);
  }
}

// Remote frames as the module speaks them: the RM message answers a remote frame of its
// identifier with its data, the RQTX message asks with a remote frame of its length, and
// only the RQRX message takes the answer to it (sleeping by its own kind, not its RQTX's).
TEST_F(CanStarted, RemoteFramesAnsweredAskedAndTaken) {
  can_tp1_msg_struct *rm = can_tp1_msg_rm_register(ch0, 0, 0x222, 0, 0x02, -1);
  can_tp1_msg_struct *rq = can_tp1_msg_rqtx_register(ch0, 1, 0x333, 0, 0x02, -1, 0.0f, 0.0f, 0.0f);
  ASSERT_TRUE(rm && rq);
  can_tp1_msg_struct *rqrx = can_tp1_msg_rqrx_register(rq, 0x03, -1);
  // Shares identifier 0x222 with rm, to show that the remote frame is answered by one and ignored
  // by the other.
  can_tp1_msg_struct *rx = can_tp1_msg_rx_register(ch0, 2, 0x222, 0, 0x03, -1);
  ASSERT_TRUE(rqrx && rx);
  const int held[2] = {0x5A, 0xA5};
  const uint32_t four = 4;
  ASSERT_EQ(can_tp1_msg_write(rm, 2, held), 0);
  ASSERT_EQ(can_tp1_msg_set(rq, 32, &four), 0);
  // The third field marks a remote frame. It has a length of 2 but carries no data.
  sim_can3741_frame asked{0x222, 0, 1, 2, {}};
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &asked), 0);
  ASSERT_EQ(can_tp1_msg_trigger(rq, 0.0f), 0);
  sim_can3741_frame out[4];
  unsigned chans[4];
  // The answer to the remote frame comes first and the triggered request second, in the order of
  // the two calls above.
  ASSERT_EQ(sim_can3741_sent(kSlot, chans, out, 4), 2u);
  EXPECT_EQ(out[0].id, 0x222u);
  EXPECT_EQ(out[0].rtr, 0u);
  EXPECT_EQ(out[0].dlc, 2u);
  EXPECT_EQ(out[0].data[0], 0x5A);
  EXPECT_EQ(out[0].data[1], 0xA5);
  EXPECT_EQ(can_tp1_msg_read(rx), 5) << "a remote frame is no data for a receive message";
  EXPECT_EQ(out[1].id, 0x333u);
  EXPECT_EQ(out[1].rtr, 1u);
  EXPECT_EQ(out[1].dlc, 4u);
  sim_can3741_frame answer{0x333, 0, 0, 4, {1, 2, 3, 4}};
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &answer), 0);
  ASSERT_EQ(can_tp1_msg_read(rqrx), 0);
  EXPECT_EQ(rqrx->datalen, 4);
  EXPECT_EQ(rqrx->data[3], 4);
  ASSERT_EQ(can_tp1_msg_sleep(rqrx), 0);
  ASSERT_EQ(sim_can3741_receive(kSlot, 0, &answer), 0);
  EXPECT_EQ(can_tp1_msg_read(rqrx), 5) << "asleep";
  ASSERT_EQ(can_tp1_msg_trigger(rq, 0.0f), 0);
  // The model's count is cumulative: two frames from before plus the new request.
  EXPECT_EQ(sim_can3741_sent(kSlot, chans, out, 4), 3u) << "the request itself still awake";
}
