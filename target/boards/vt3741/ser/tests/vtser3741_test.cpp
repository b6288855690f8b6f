// The generic serial interface on the unit's CAN module UARTs: a peer on the pseudo-terminal
// both ways, line errors of a peer at another speed, sub-interrupts through the serial-aware
// dispatcher, the checks of open and configuration and result mapping (the RS-232 limits are the
// engine's, tested through a sequence in it_vt3741_rs232).
#include <cstring>

#include "ser3741_fixture.hpp"

using namespace ser3741_test;

namespace {

class Generic : public SerialModule {
 protected:
  vtser_channel_struct *open(uint32_t uart, uint32_t baud = 115200, int32_t user_trigger = -1, uint32_t fifo_mode = 0) {
    vtser_channel_struct *h = vtser_init(address, uart, 64);
    if (h) vtser_config(h, fifo_mode, baud, 8, 0, 0, 0, user_trigger, 0);
    return h;
  }
  // Runs f expecting a fatal report; the number of the last message, or -1 without one.
  template <class F>
  int fatal(F f) {
    std::jmp_buf here;
    exited = -1;
    can3741_msg_log_clear();
    if (setjmp(here) == 0) {
      jump = &here;
      f();
      jump = nullptr;
      return -1;
    }
    jump = nullptr;
    auto m = messages();
    return m.empty() ? 0 : m.back().number;
  }
};

TEST_F(Generic, PeerOnThePtyBothWays) {
  vtser_channel_struct *h = open(0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(exited, -1);
  const char *path = sim_can3741_uart_pty(kSlot, 0);
  ASSERT_NE(path, nullptr);
  Peer peer(path, B115200);
  ASSERT_GE(peer.fd, 0);
  std::vector<uint8_t> block(200);
  for (size_t k = 0; k < block.size(); ++k) block[k] = (uint8_t)(k * 7 + 1);
  peer.send(block);
  std::vector<uint8_t> got;
  ASSERT_TRUE(eventually([&] {
    uint8_t buf[64];
    uint32_t n = 0;
    const int rc = vtser_receive(h, sizeof buf, buf, &n);
    EXPECT_TRUE(rc == 0 || rc == 5) << rc;
    got.insert(got.end(), buf, buf + n);
    return got.size() >= block.size();
  }));
  EXPECT_EQ(got, block);
  // The reply, more than the ring holds, in pieces as room comes free.
  std::vector<uint8_t> reply(150);
  for (size_t k = 0; k < reply.size(); ++k) reply[k] = (uint8_t)(0xFF - k);
  size_t sent = 0;
  auto heard = peer.take(reply.size(), [&] {
    if (sent == reply.size()) {
      (void)vtser_transmit_fifo_level(h);  // the board's side keeps moving
      return;
    }
    uint32_t n = 0;
    const int rc = vtser_transmit(h, (uint32_t)(reply.size() - sent), reply.data() + sent, &n);
    EXPECT_TRUE(rc == 0 || rc == 202) << rc;
    sent += n;
  });
  EXPECT_EQ(heard, reply);
  // Nothing more waits to go: the handle can be freed.
  ASSERT_TRUE(eventually([&] { return vtser_transmit_fifo_level(h) == 0; }));
  EXPECT_EQ(vtser_free(h), 0);
  EXPECT_EQ(vtser_handle_get(address, 0), nullptr);
}

TEST_F(Generic, PeerAtAnotherSpeedGivesFramingErrors) {
  vtser_channel_struct *h = open(1);
  ASSERT_NE(h, nullptr);
  Peer peer(sim_can3741_uart_pty(kSlot, 1), B9600);
  ASSERT_GE(peer.fd, 0);
  peer.send({0x55, 0xAA, 0x12});
  ASSERT_TRUE(eventually([&] {
    uint8_t buf[8];
    uint32_t n = 0;
    vtser_receive(h, sizeof buf, buf, &n);
    return (dpm()[cell(1, 8)] & 0x08u) != 0;
  }));
  // The status cell carries the line status with its sequence byte; the service too.
  EXPECT_EQ(ser_tp1_subint_valid(address, 20), 1);
  EXPECT_TRUE(ser_tp1_status_read_fast(h, 1));
  EXPECT_NE(h->line_status & 0x08u, 0u);
  uint32_t lsr = 0;
  EXPECT_EQ(vtser_io_status_read(h, 1, &lsr), 0);
  EXPECT_NE(lsr & 0x08u, 0u);
}

TEST_F(Generic, StatusReadsWaitForTheAnswerAtMostOneSecond) {
  vtser_channel_struct *h = open(0);
  ASSERT_NE(h, nullptr);
  uint32_t v = 0;
  EXPECT_EQ(vtser_io_status_read(h, VTSER_STATUS_MODEM, &v), 0);
  EXPECT_EQ(v & 0xB0u, 0xB0u);  // CTS, DSR and DCD of a peer that is there
  EXPECT_EQ(ser_tp1_status_read(h, VTSER_STATUS_LINE | VTSER_STATUS_IIR), 0);
  EXPECT_EQ(h->int_id_status & 0x01u, 1u);  // nothing pending in the UART
  sim_can3741_uart_silent(kSlot, 1);
  double start = vt3741_timebase_fltread();
  EXPECT_EQ(vtser_io_status_read(h, VTSER_STATUS_LINE, &v), 4);
  double waited = vt3741_timebase_fltread() - start;
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 1.1);
  can3741_msg_log_clear();
  start = vt3741_timebase_fltread();
  EXPECT_EQ(ser_tp1_status_read(h, VTSER_STATUS_LINE), 7);
  EXPECT_LT(vt3741_timebase_fltread() - start, 1.1);
  EXPECT_EQ(exited, -1);  // reported, not fatal
  ASSERT_FALSE(messages().empty());
  EXPECT_EQ(messages().back().number, 505);
  sim_can3741_uart_silent(kSlot, 0);
}

TEST_F(Generic, SubInterruptKindsReachTheUserHandler) {
  vtser_channel_struct *h = open(0, 115200, 4);
  vtser_channel_struct *h1 = open(1, 115200, 0);  // user trigger 0: no receive deliveries
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h1, nullptr);
  static std::vector<std::pair<uint32_t, int>> calls;
  calls.clear();
  auto handler = [](vtser_channel_struct *c, int kind) { calls.emplace_back(c->channel, kind); };
  vtser_subint_handler_inst(h, handler);
  vtser_subint_handler_inst(h1, handler);
  sim_can3741_log_clear(kSlot);
  ASSERT_EQ(vtser_subint_enable(h, VTSER_MASK_RECEIVE | VTSER_MASK_TRANSMIT), 0);
  ASSERT_EQ(vtser_subint_enable(h1, VTSER_MASK_RECEIVE), 0);
  auto c = commands();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].words[1], 2u | 4u);  // the firmware's bits for receive and transmit
  EXPECT_EQ(c[1].words[1], 2u);
  // The module's line went to the serial-aware dispatcher, which the interrupt runs while
  // the test lets interrupts in.
  vt3741_int_handler installed = vt3741_set_interrupt_vector(5, can_tp1_int_handler_vtser, 1);
  EXPECT_EQ(installed, can_tp1_int_handler_vtser);
  ASSERT_EQ(vt3741_enable_hardware_int(5), 0);
  auto serve = [] {
    sim_irq_enable();
    sim_irq_disable();
  };
  Peer p0(sim_can3741_uart_pty(kSlot, 0), B115200), p1(sim_can3741_uart_pty(kSlot, 1), B115200);
  p1.send({1, 2, 3, 4, 5, 6});
  p0.send({1, 2, 3, 4, 5, 6});
  auto has = [&](uint32_t ch, int kind) {
    uint32_t l = vt3741_lock();
    bool found = false;
    for (auto &k : calls) found |= k.first == ch && k.second == kind;
    vt3741_unlock(l);
    return found;
  };
  ASSERT_TRUE(eventually([&] {
    serve();
    return vtser_receive_fifo_level(h) >= 4 && vtser_receive_fifo_level(h1) >= 6 && has(0, 0);
  }));
  EXPECT_TRUE(has(0, -1));
  EXPECT_FALSE(has(1, 0));
  const uint8_t out[3] = {9, 8, 7};
  uint32_t n = 0;
  ASSERT_EQ(vtser_transmit(h, 3, out, &n), 0);
  ASSERT_TRUE(eventually([&] {
    (void)vtser_transmit_fifo_level(h);  // a module access: its firmware steps
    serve();
    return has(0, 1);
  }));
  vt3741_disable_hardware_int(5);
}

// Line status (kind 2) and modem status (kind 3) through the module's interrupt: a peer at
// another speed makes framing errors on UART 0, the control socket drops CTS on UART 1.
TEST_F(Generic, LineAndModemKindsReachTheUserHandler) {
  vtser_channel_struct *h = open(0);
  vtser_channel_struct *h1 = open(1);
  ASSERT_NE(h, nullptr);
  ASSERT_NE(h1, nullptr);
  static std::vector<std::pair<uint32_t, int>> calls;
  calls.clear();
  auto handler = [](vtser_channel_struct *c, int kind) { calls.emplace_back(c->channel, kind); };
  vtser_subint_handler_inst(h, handler);
  vtser_subint_handler_inst(h1, handler);
  ASSERT_EQ(vtser_subint_enable(h, VTSER_MASK_LINE), 0);
  ASSERT_EQ(vtser_subint_enable(h1, VTSER_MASK_MODEM), 0);
  vt3741_set_interrupt_vector(5, can_tp1_int_handler_vtser, 1);
  ASSERT_EQ(vt3741_enable_hardware_int(5), 0);
  auto count = [&](uint32_t ch, int kind) {
    uint32_t l = vt3741_lock();
    int n = 0;
    for (auto &k : calls) n += k.first == ch && k.second == kind;
    vt3741_unlock(l);
    return n;
  };
  // A module access steps its firmware; the interrupt is taken while the test lets it in.
  auto serve = [&] {
    (void)vtser_transmit_fifo_level(h1);
    sim_irq_enable();
    sim_irq_disable();
  };
  Peer p0(sim_can3741_uart_pty(kSlot, 0), B9600);
  ASSERT_GE(p0.fd, 0);
  p0.send({0x55, 0xAA, 0x12});
  ASSERT_TRUE(eventually([&] {
    uint8_t buf[8];
    uint32_t n = 0;
    vtser_receive(h, sizeof buf, buf, &n);
    serve();
    return count(0, 2) > 0;
  }));
  EXPECT_NE(h->latched_lsr & 0x08u, 0);
  EXPECT_EQ(count(1, 2), 0);
  EXPECT_EQ(count(0, 3), 0);

  Control ctl(sim_ser16550_ctl(sim_can3741_uart(kSlot, 1)));
  ASSERT_TRUE(ctl.ok());
  EXPECT_EQ(ctl.ask("cts 0"), "ok");
  ASSERT_TRUE(eventually([&] {
    serve();
    return count(1, 3) > 0;
  }));
  EXPECT_EQ(h1->latched_msr & 0x11u, 0x01u);  // CTS low, its delta set
  EXPECT_EQ(count(0, 3), 0);
  // Each pass ends once for the handle that was called last.
  const int ends = count(1, -1);
  EXPECT_GE(ends, 1);
  // The same modem status again is no new delivery: no delta, no sub-interrupt.
  const int before = count(1, 3);
  EXPECT_EQ(ctl.ask("cts 0"), "ok");
  for (int k = 0; k < 200; ++k) {
    (void)vt3741_timebase_fltread();
    serve();
  }
  EXPECT_EQ(count(1, 3), before);
  EXPECT_EQ(ctl.ask("cts 1"), "ok");
  ASSERT_TRUE(eventually([&] {
    serve();
    return count(1, 3) > before;
  }));
  vt3741_disable_hardware_int(5);
}

TEST_F(Generic, OpenAndConfigurationChecks) {
  EXPECT_EQ(fatal([&] { vtser_init(address, 2, 64); }), 508);
  EXPECT_EQ(fatal([&] { vtser_init(address, (uint32_t)-1, 64); }), 508);
  EXPECT_EQ(fatal([&] { vtser_init(address, 0, 32); }), 612);
  vtser_channel_struct *h = vtser_init(address, 0, 64);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vtser_init(address, 0, 64), h);
  EXPECT_EQ(vtser_handle_get(address, 0), h);
  struct Case {
    uint32_t parity, trigger, mode;
    int32_t user;
    uint32_t fifo_mode;
    int number;
  };
  const Case cases[] = {
      {3, 0, 0, -1, 0, -1},  {4, 0, 6, 10, 0, -1},  {5, 0, 0, -1, 0, 605},
      {5, 4, 0, -1, 0, 606}, {0, 0, 2, -1, 0, 609}, {0, 0, 4, -1, 0, 609},
      {0, 0, 1, -1, 0, 611}, {0, 0, 0, 64, 0, 607}, {0, 0, 0, -1, 64, 608},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.number * 100 + k.parity);
    EXPECT_EQ(fatal([&] { vtser_config(h, k.fifo_mode, 9600, 8, 0, k.parity, k.trigger, k.user, k.mode); }), k.number);
  }
  EXPECT_EQ(fatal([&] { vtser_config(h, 0, 9600, 4, 0, 0, 0, -1, 0); }), 603);
  EXPECT_EQ(fatal([&] { vtser_config(h, 0, 9600, 8, 2, 0, 0, -1, 0); }), 604);
  EXPECT_EQ(fatal([&] { vtser_config(nullptr, 0, 9600, 8, 0, 0, 0, -1, 0); }), 601);
  auto m = messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().module, 29);
}

TEST_F(Generic, FreeWithBytesPendingAndResultMapping) {
  vtser_channel_struct *h = vtser_init(address, 1, 64);
  ASSERT_NE(h, nullptr);
  // Not configured: the firmware has not taken the bytes.
  const uint8_t b[5] = {1, 2, 3, 4, 5};
  uint32_t n = 0;
  EXPECT_EQ(vtser_transmit(h, 5, b, &n), 0);
  EXPECT_EQ(vtser_free(h), 6);
  EXPECT_EQ(vtser_handle_get(address, 1), h);
  EXPECT_EQ(vtser_free(nullptr), 601);
  uint8_t buf[8];
  EXPECT_EQ(vtser_receive(nullptr, 8, buf, &n), 4);
  EXPECT_EQ(vtser_receive(h, 8, buf, &n), 5);
  EXPECT_EQ(vtser_transmit(nullptr, 1, b, &n), 4);
  // A receive overflow reported by the module becomes 202, with the bytes read.
  dpm()[cell(1, 4)] = dpm()[cell(1, 4)] ^ 0x04;
  dpm()[SIM_CAN3741_UART_RX + 128 + 2] = 0x33;
  dpm()[cell(1, 2)] = 2;
  EXPECT_EQ(vtser_receive(h, 8, buf, &n), 202);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], 0x33);
  EXPECT_EQ(vtser_receive(h, 8, buf, &n), 5);
}

}  // namespace
