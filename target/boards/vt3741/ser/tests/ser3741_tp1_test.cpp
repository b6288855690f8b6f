// The CAN module's UARTs: configuration checks and divisors, the FIFO rings and their
// indices, the semaphore, status cells and event toggles, the error handler's texts.
#include <cstring>

#include "ser3741_fixture.hpp"

using namespace ser3741_test;

// The handle is opened first on queue 2 and then on queue 4. The configuration commands below are
// expected on queue 4, which shows that the second call replaced the queue and not the handle.
TEST_F(SerialModule, StartSendsCommand96AndTheConfigurationWords) {
  vtser_channel_struct *h = ser_tp1_init(address, 1, 2);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(exited, -1);
  auto c = commands();
  ASSERT_FALSE(c.empty());
  bool started = false;
  // The command number travels in the header with 0x8000 set. The start command is looked for on
  // queue 0, not on the queue passed to ser_tp1_init.
  for (const auto &k : c) started |= k.header == (0x8000u | 96u) && k.queue == 0;
  EXPECT_TRUE(started);
  EXPECT_EQ(ser_tp1_init(address, 1, 4), h);  // the same handle, the new queue
  struct Case {
    uint32_t baud, bits, stop, parity, trigger;
    int32_t user;
    uint32_t fifo_mode;
    int code;
    uint32_t divisor, actual;
  };
  // Accepted rows keep baud times divisor at 230400: 115200 * 2, 9600 * 24, 300 * 768. The rows
  // from 603 to 608 pin the order of the checks: the first has every later value wrong as well,
  // and the rows after it repair one value at a time, so a reordered check would show up as a
  // different code.
  const Case cases[] = {
      {115200, 8, 0, 0, 0, -1, 0, 0, 2, 115200}, {9600, 8, 0, 0, 0, -1, 0, 0, 24, 9600},
      {230400, 8, 0, 0, 0, -1, 0, 602, 0, 0},    {4, 8, 0, 0, 0, -1, 0, 602, 0, 0},
      {9600, 9, 2, 5, 4, 0, 64, 603, 0, 0},      {9600, 8, 2, 5, 4, 0, 64, 604, 0, 0},
      {9600, 8, 1, 5, 4, 0, 64, 605, 0, 0},      {9600, 8, 1, 4, 4, 0, 64, 606, 0, 0},
      {9600, 8, 1, 4, 3, 0, 64, 607, 0, 0},      {9600, 8, 1, 4, 3, 64, 64, 607, 0, 0},
      {9600, 8, 1, 4, 3, 63, 64, 608, 0, 0},     {300, 7, 1, 3, 2, 63, 63, 0, 768, 300},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.baud * 100 + k.code);
    sim_can3741_log_clear(kSlot);
    EXPECT_EQ(ser_tp1_config_internal(h, k.fifo_mode, k.baud, k.bits, k.stop, k.parity, k.trigger, k.user), k.code);
    if (k.code) continue;
    EXPECT_EQ(h->actual_baud, k.actual);
    auto sent = commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].queue, 4u);
    EXPECT_EQ(sent[0].header, 0x8000u | 97u);
    EXPECT_EQ(sent[0].words[0], k.divisor);
    // Only the low 16 bits of the user trigger reach the module, so -1 is sent as 0xFFFF while 63
    // stays 63.
    EXPECT_EQ(sent[0].words[5], (uint32_t)k.user & 0xFFFFu);
    EXPECT_EQ(sent[0].words[7], 1u);
  }
  // The user trigger level derived from the UART's for -1.
  const uint32_t levels[4] = {1, 4, 8, 14};
  for (uint32_t t = 0; t < 4; ++t) {
    ASSERT_EQ(ser_tp1_config_internal(h, 0, 9600, 8, 0, 0, t, -1), 0);
    EXPECT_EQ(h->user_trigger, levels[t]);
  }
}

// The ring has 64 entries, of which 63 can be filled. A 64th byte would move the write index from
// 63 back to 0, equal to the module's read index, and a full ring would then look empty.
TEST_F(SerialModule, TransmitFillsAllButOneEntryAndIndicesWrap) {
  vtser_channel_struct *h = ser_tp1_init(address, 0, 3);
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> data(100);
  for (size_t k = 0; k < data.size(); ++k) data[k] = (uint8_t)k;
  sim_can3741_log_clear(kSlot);
  uint32_t n = 0;
  // Not configured yet: the firmware leaves the ring alone.
  EXPECT_EQ(ser_tp1_transmit(h, 100, data.data(), &n), 202);
  EXPECT_EQ(n, 63u);
  EXPECT_EQ(ser_tp1_transmit_fifo_level(h), 63u);
  EXPECT_EQ(dpm()[cell(0, 0)], 63u);
  // The index advances before the byte is stored, so byte 0 lands in entry 1 and entry 0 stays
  // untouched until the wrap. Entries lie two cells apart.
  for (uint32_t k = 1; k <= 63; ++k) ASSERT_EQ(dpm()[SIM_CAN3741_UART_TX + 2 * k], k - 1) << k;
  auto c = commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].header, 0x8000u | 98u);
  EXPECT_EQ(c[0].queue, 3u);
  // Full: nothing fits, 98 is sent all the same.
  EXPECT_EQ(ser_tp1_transmit(h, 1, data.data(), &n), 202);
  EXPECT_EQ(n, 0u);
  // Configured, the firmware drains the ring into the UART and onto its line: the next byte
  // goes to entry 0.
  Peer peer(sim_can3741_uart_pty(kSlot, 0), B115200);
  ASSERT_GE(peer.fd, 0);
  ASSERT_EQ(ser_tp1_config_internal(h, 0, 115200, 8, 0, 0, 0, -1), 0);
  ASSERT_TRUE(eventually([&] { return ser_tp1_transmit_fifo_level(h) == 0; }));
  // The module keeps its own index doubled: having taken entry 63 it shows 126, while the unit's
  // index in cell 0 is plain.
  EXPECT_EQ(dpm()[cell(0, 3)], 2u * 63u);
  EXPECT_EQ(ser_tp1_transmit(h, 1, data.data() + 63, &n), 0);
  EXPECT_EQ(dpm()[cell(0, 0)], 0u);
  EXPECT_EQ(dpm()[SIM_CAN3741_UART_TX], 63u);
  // The callback reads the level over and over because module accesses make the simulated firmware
  // step. The peer must hear all 64 bytes in order, the 63 from the first call and the one that
  // went through entry 0.
  auto heard = peer.take(64, [&] { (void)ser_tp1_transmit_fifo_level(h); });
  EXPECT_EQ(heard, std::vector<uint8_t>(data.begin(), data.begin() + 64));
}

TEST_F(SerialModule, ReceiveTakesWhatWaitsAndHonoursTheMaximum) {
  vtser_channel_struct *h = ser_tp1_init(address, 1, 3);
  ASSERT_NE(h, nullptr);
  // Ten bytes the module wrote, its index doubled, wrapping past entry 63.
  uint32_t l = vt3741_lock();
  // The unit's read index names the entry taken last, so with 58 the ten bytes occupy entries 59
  // to 63 and then 0 to 4. The module's index becomes 68 % 64 = 4, stored as 8, and the level is
  // (4 - 58) modulo 64 = 10.
  dpm()[cell(1, 1)] = 58;
  for (uint32_t k = 1; k <= 10; ++k) dpm()[SIM_CAN3741_UART_RX + 128 + 2 * ((58 + k) % 64)] = 0x40 + k;
  dpm()[cell(1, 2)] = 2 * ((58 + 10) % 64);
  vt3741_unlock(l);
  EXPECT_EQ(ser_tp1_receive_fifo_level(h), 10u);
  uint8_t buf[64] = {};
  uint32_t n = 0;
  EXPECT_EQ(ser_tp1_receive(h, 3, buf, &n), 0);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 3), (std::vector<uint8_t>{0x41, 0x42, 0x43}));
  // The terminator is delivered and counted: after 0x41 to 0x43 are gone, this call takes 0x44 and
  // 0x45 and leaves the five bytes 0x46 to 0x4A for the next one.
  EXPECT_EQ(ser_tp1_receive_term(h, -1, buf, &n, 0x45), 0);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 0);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(buf[4], 0x4A);
  EXPECT_EQ(dpm()[cell(1, 1)], 4u);  // 58 + 10 wrapped
  // An empty ring is answered with 5 and a count of 0, which callers must tell apart from a
  // successful read.
  EXPECT_EQ(ser_tp1_receive(h, -1, buf, &n), 5);
  EXPECT_EQ(n, 0u);
}

TEST_F(SerialModule, SemaphoreHeldByTheModuleGives201After70us) {
  vtser_channel_struct *h = ser_tp1_init(address, 0, 3);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(ser_tp1_config_internal(h, 8, 115200, 8, 0, 0, 0, -1), 0);
  // The driver's receive and the generic ones over it: a semaphore the module holds (201)
  // and one it takes while the unit reads, so that its release fails (200), which the
  // generic receives report (4) instead of passing the bytes off as sound.
  struct Call {
    const char *what;
    int (*receive)(vtser_channel_struct *, uint8_t *, uint32_t *);
    int held, stolen;
  };
  const Call calls[] = {
      {"ser_tp1_receive", [](vtser_channel_struct *c, uint8_t *b, uint32_t *n) { return ser_tp1_receive(c, -1, b, n); },
       201, 200},
      {"vtser_receive", [](vtser_channel_struct *c, uint8_t *b, uint32_t *n) { return vtser_receive(c, 8, b, n); }, 4,
       4},
      {"vtser_receive_term",
       [](vtser_channel_struct *c, uint8_t *b, uint32_t *n) { return vtser_receive_term(c, 8, b, n, 0x0D); }, 4, 4},
  };
  uint32_t entry = 0;
  for (const Call &c : calls) {
    SCOPED_TRACE(c.what);
    uint8_t buf[8] = {};
    // The count starts at 9, so the 0 expected below proves that the failing call wrote it.
    uint32_t n = 9;
    sim_can3741_uart_hold(kSlot, 0, 1);
    const double start = vt3741_timebase_fltread();
    EXPECT_EQ(c.receive(h, buf, &n), c.held);
    EXPECT_GE(vt3741_timebase_fltread() - start, 70e-6);
    EXPECT_EQ(n, 0u);
    sim_can3741_uart_hold(kSlot, 0, 0);
    // With the semaphore free again the same call reaches the ring and finds it empty, so a failed
    // attempt leaves nothing behind that blocks the next.
    EXPECT_EQ(c.receive(h, buf, &n), 5);
    EXPECT_EQ(dpm()[cell(0, 6)], 0u);  // released
    // One byte waits; the module takes the semaphore on its third look.
    ++entry;
    // Earlier rows have consumed their byte, so the next one goes one entry further: the first row
    // puts 0x51 in entry 1 and sets the module's doubled index to 2, the second puts 0x52 in entry
    // 2 and sets it to 4.
    uint32_t l = vt3741_lock();
    dpm()[SIM_CAN3741_UART_RX + 2 * entry] = 0x50 + entry;
    dpm()[cell(0, 2)] = 2 * entry;
    vt3741_unlock(l);
    sim_can3741_uart_steal(kSlot, 0, 3);
    // The byte and its count are still handed over when the release fails; only the result warns
    // that they may not be sound.
    EXPECT_EQ(c.receive(h, buf, &n), c.stolen);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(buf[0], 0x50 + entry);
    // Puts the semaphore cell back to free, since the module took it during the read and the next
    // row has to start without a holder.
    dpm()[cell(0, 6)] = 0;
  }
  // Releasing what the unit does not hold.
  EXPECT_EQ(ser_tp1_fifo_semaphore_clear(ser_tp1_fifo_list[kSlot], 0), 200);
}

TEST_F(SerialModule, StatusCellsCountBySequenceByte) {
  ASSERT_NE(ser_tp1_init(address, 0, 3), nullptr);
  struct Step {
    uint32_t value;
    int valid;
  };
  // After 0xFF00 anything below 0x80 is new; the same value again is not; 0x80 and above
  // count upwards again.
  const Step steps[] = {{0x0012, 1}, {0x0012, 0}, {0x0113, 1}, {0x0011, 0}, {0x7F01, 1},
                        {0x8002, 1}, {0xFE03, 1}, {0xFE04, 0}, {0x0005, 1}};
  for (int sub : {16, 19}) {
    // The first round ends with sequence byte 0x00 accepted, so the opening 0x0012 would count as
    // old in the second. Starting the slot afresh brings back 0xFF00.
    ser_tp1_slot_forget(address);
    ASSERT_NE(ser_tp1_init(address, 0, 3), nullptr);
    // Only the upper byte decides: 0x0011 after 0x0113 is old because 0 lies below 1, and 0xFE04
    // after 0xFE03 is old although its status differs. 0x0005 after 0xFE is new again, as the
    // count has wrapped.
    for (const auto &s : steps) {
      SCOPED_TRACE(sub * 0x10000 + s.value);
      dpm()[cell(0, sub == 16 ? 8 : 7)] = (uint16_t)s.value;
      EXPECT_EQ(ser_tp1_subint_valid(address, sub), s.valid);
    }
    vtser_channel_struct *h = ser_tp1_channel_ptr[kSlot][0];
    // The fast read takes the status from the low byte of the cell, here 0x05 from the last step
    // 0x0005, and drops the sequence byte.
    EXPECT_EQ(ser_tp1_status_read_fast(h, sub == 16 ? 1 : 2), 1);
    EXPECT_EQ(sub == 16 ? h->line_status : h->modem_status, 0x05u);
  }
  // Sub-interrupts of UART 1 look at its cells; others are always valid.
  dpm()[cell(1, 8)] = 0x0101;
  EXPECT_EQ(ser_tp1_subint_valid(address, 20), 1);
  EXPECT_EQ(ser_tp1_subint_valid(address, 20), 0);
  EXPECT_EQ(ser_tp1_subint_valid(address, 17), 1);
  EXPECT_EQ(ser_tp1_subint_valid(address, 17), 1);
}

TEST_F(SerialModule, EventTogglesByPriority) {
  vtser_channel_struct *h = ser_tp1_init(address, 0, 3);
  ASSERT_NE(h, nullptr);
  struct Case {
    uint16_t toggles;
    std::vector<int> codes;
  };
  const Case cases[] = {{0x1F, {251, 252, 250, 8, 9, 0}}, {0x11, {8, 9, 0}}, {0x60, {253, 0}}, {0x0, {0}}};
  for (const auto &k : cases) {
    SCOPED_TRACE(k.toggles);
    const uint16_t copy = dpm()[cell(0, 5)];
    // An event is pending where the module's toggle cell differs from the unit's copy in cell 5,
    // so flipping bits against the copy raises exactly those events.
    dpm()[cell(0, 4)] = copy ^ k.toggles;
    std::vector<int> got;
    // A read reports one event at a time, by priority and not by bit order, and 0 ends the list.
    // Bits 0x20 and 0x40 share a code: 0x60 gives a single 253.
    for (size_t i = 0; i < k.codes.size(); ++i) got.push_back(ser_tp1_error_read(h));
    EXPECT_EQ(got, k.codes);
    EXPECT_EQ(dpm()[cell(0, 5)], dpm()[cell(0, 4)]);
  }
  // Masks without a bit, or with one above the four kinds, are refused with 203. Mask 5 passes and
  // reaches the firmware unchanged in word 1.
  EXPECT_EQ(ser_tp1_subint_enable(h, 0), 203);
  EXPECT_EQ(ser_tp1_subint_disable(h, 16), 203);
  EXPECT_EQ(ser_tp1_subint_enable(nullptr, 1), 601);
  sim_can3741_log_clear(kSlot);
  EXPECT_EQ(ser_tp1_subint_enable(h, 5), 0);
  auto c = commands();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].header, 0x8000u | 99u);
  EXPECT_EQ(c[0].words[1], 5u);
}

TEST_F(SerialModule, ErrorsEndTheApplicationWithTheFirmwareTexts) {
  struct Case {
    uint32_t uart;
    uint16_t features;
    int number;
    const char *text;
  };
  const Case cases[] = {
      {2, 0, 508, "ser_tp1_init(2,..) TP1_M1 Channel: Use range 0..1 !"},
      {0, 4, 509, "ser_tp1_init(2,..) TP1_M1 Module: No serial interface available"},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.number);
    exited = -1;
    can3741_msg_log_clear();
    const uint16_t before = vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot];
    vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot] = k.features;
    // The exit is recorded in exited and the call comes back, so its null result can be checked as
    // well.
    EXPECT_EQ(ser_tp1_init(address, k.uart, 3), nullptr);
    // The feature word is shared by later cases, so it is restored before a failing assertion can
    // leave the test.
    vt3741_IO_cfg_section[ZPR_VT3741_IO_FEATURES + kSlot] = before;
    EXPECT_EQ(exited, 1);
    auto m = messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(m.back().module, 16);
    EXPECT_EQ(m.back().number, k.number);
    EXPECT_STREQ(m.back().text, k.text);
  }
  exited = -1;
  // A number without a text still ends the application, with a general message. Number 0 means no
  // error and returns without an exit.
  ser_tp1_error_handler(2, 4711, "ser_tp1_x");
  EXPECT_EQ(exited, 1);
  EXPECT_STREQ(messages().back().text, "ser_tp1_x(2,..)  Unknown error ! ");
  exited = -1;
  ser_tp1_error_handler(2, 0, "ser_tp1_x");
  EXPECT_EQ(exited, -1);
}
