// Serial channels on the on-board UART, its far end a pseudo-terminal opened as a
// terminal program would: opening, configuring, sending and receiving through the UART
// interrupt, the user handler per cause, status and sub-interrupt masks, overflow, and
// the closing rules. The errors that end the application run in fresh board processes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "int3626.h"
#include "ktest_boot.h"
#include "msg_capture.hpp"
#include "pty_peer.hpp"
#include "ser3626.h"
#include "vtser.h"
#include "vtser_reports.hpp"
#include "vtvcm.h"

namespace {

using rtktest::on_the_line;
using rtktest::PtyPeer;

uint8_t uart_register(unsigned reg) { return static_cast<uint8_t>(vt3626_serial_register_read(nullptr, reg)); }

std::vector<int> kinds;
void record_kind(vtser_channel_struct*, int kind) { kinds.push_back(kind); }

class Serial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ktest_boot();
    vtser_vcm_register();
  }
  void SetUp() override {
    h = vtser_init(0, 0, 256);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 2, -1, 0), 0);
    ASSERT_EQ(vtser_enable(h), 0);
    kinds.clear();
  }
  void TearDown() override {
    vtser_subint_handler_inst(h, vt3626_ser_dummy_fcn);
    vtser_subint_disable(h, 0x0F);
    vtser_fifo_reset(h);
  }
  vtser_channel_struct* h = nullptr;
};

TEST_F(Serial, OpeningGivesTheOnBoardChannelOnceWithItsDescriptor) {
  EXPECT_EQ(vtser_lookup_table[VTSER_ONBOARD], h);
  EXPECT_EQ(vtser_handle_get(0, 0), h);
  EXPECT_EQ(vtser_handle_get(0, 3), h);  // the channel number is not looked at
  EXPECT_EQ(vtser_handle_get(0x11000000u, 0), nullptr);
  EXPECT_EQ(h->board_type, VTSER_BOARD_ONBOARD);
  EXPECT_EQ(h->descr_column, 6);
  EXPECT_EQ(h->uart_clock, VT3626_UART_CLOCK);
  EXPECT_EQ(h->base_address, VT3626_UART_BASE);
  EXPECT_EQ(ser3626_owner, sim_core_id() + 1);
  EXPECT_EQ(vt3626_get_interrupt_vector(VT3626_INT_UART), (vt3626_int_handler)vt3626_ser_interrupt_handler);
  const vcm_module_descriptor_struct* e = vcm_module_find(VTSER_VCM_ID, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 1u);
  EXPECT_STREQ(const_cast<const char*>(e->name), "Serial Communication Module");

  // Again with the same size: the same handle, FIFOs emptied; another size: replaced.
  uint32_t n = 0;
  vtfifo_write(h->rx_fifo, 3, "xyz");
  EXPECT_EQ(vtser_init(0, 0, 256), h);
  EXPECT_EQ(vtser_receive_fifo_level(h), 0u);
  vtfifo_struct* old_rx = h->rx_fifo;
  EXPECT_EQ(vtser_init(0, 0, 1024), h);
  EXPECT_NE(h->rx_fifo, old_rx);
  EXPECT_EQ(h->fifo_size, 1024u);
  EXPECT_EQ(h->rx_fifo->size, 1024u);
  EXPECT_EQ(vtser_receive(h, 8, nullptr, &n), VTSER_NOTHING);
  EXPECT_EQ(vtser_init(0, 0, 256), h);

  // Another core holds the UART: no channel, and the application is told.
  uint32_t owner = ser3626_owner;
  ser3626_owner = owner + 1;
  {
    ktest::MessageCapture capture;
    EXPECT_EQ(vt3626_serial_init(), nullptr);
    EXPECT_TRUE(capture.contains(MSG_CLASS_ERROR, 0, 0,
                                 "vt3626_serial_init(): serial port already in use by core " + std::to_string(owner)));
  }
  ser3626_owner = owner;
}

TEST_F(Serial, BaudRatesBecomeDivisorsOfTheUartClock) {
  struct Case {
    uint32_t baud, divisor, actual;
  };
  const Case cases[] = {{115200, 8, 115200}, {100000, 9, 102400}, {230400, 4, 230400}, {9600, 96, 9600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baud);
    ASSERT_EQ(vt3626_ser_config(h, nullptr, c.baud, 7, 1, 2, 3, 0, 0), 0);
    EXPECT_EQ(h->actual_baud, c.actual);
    uint8_t lcr = uart_register(VT3626_UART_LCR);
    EXPECT_EQ(lcr, 0x02 | 0x04 | 0x18);  // 7 bits, two stop bits, even parity
    vt3626_serial_register_write(nullptr, VT3626_UART_LCR, lcr | 0x80);
    EXPECT_EQ(uart_register(VT3626_UART_RBR) | uart_register(VT3626_UART_IER) << 8, c.divisor);
    vt3626_serial_register_write(nullptr, VT3626_UART_LCR, lcr);
  }
  EXPECT_EQ(vt3626_ser_config(h, nullptr, 4, 8, 0, 0, 0, 0, 0), VTSER_E_BAUD);
  EXPECT_EQ(vt3626_ser_config(h, nullptr, 230401, 8, 0, 0, 0, 0, 0), VTSER_E_BAUD);
  EXPECT_EQ(vt3626_ser_config(nullptr, nullptr, 9600, 8, 0, 0, 0, 0, 0), VTSER_E_HANDLE);
  EXPECT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 2, -1, 0), 0);
  EXPECT_EQ(h->user_trigger, 8u);  // from the UART trigger
  EXPECT_EQ(uart_register(VT3626_UART_IER), 0x03);
  EXPECT_EQ(uart_register(VT3626_UART_IIR) & 0xC0, 0xC0);  // FIFOs on
}

TEST_F(Serial, BytesTravelBothWaysThroughThePseudoTerminal) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  const std::string message = "The quick brown fox jumps over the lazy dog, twice over: " + std::string(100, '#');
  uint32_t written = 0;
  EXPECT_EQ(vtser_transmit(h, static_cast<uint32_t>(message.size()), message.data(), &written), 0);
  EXPECT_EQ(written, message.size());
  EXPECT_EQ(peer.receive(message.size()), message);  // 16 bytes a transmitter interrupt
  EXPECT_EQ(vtser_transmit_fifo_level(h), 0u);

  const std::string incoming = "0123456789abcdefghijklmnopqrstuvwxyz\r\nend";
  ASSERT_TRUE(peer.send(incoming));
  ASSERT_TRUE(on_the_line([&] { return vtser_receive_fifo_level(h) == incoming.size(); }));
  char buf[128];
  uint32_t n = 0;
  EXPECT_EQ(vtser_receive_term(h, sizeof buf, buf, &n, '\n'), VTSER_OK);
  EXPECT_EQ(std::string(buf, n), "0123456789abcdefghijklmnopqrstuvwxyz\r\n");
  EXPECT_EQ(vtser_receive(h, sizeof buf, buf, &n), VTSER_OK);
  EXPECT_EQ(std::string(buf, n), "end");
  EXPECT_EQ(vtser_receive(h, sizeof buf, buf, &n), VTSER_NOTHING);
  EXPECT_EQ(n, 0u);
}

TEST_F(Serial, TheUserHandlerHearsEachEnabledCauseAndThenTheEndOfThePass) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  EXPECT_EQ(vtser_subint_handler_inst(h, record_kind), vt3626_ser_dummy_fcn);
  ASSERT_EQ(vtser_subint_enable(h, VTSER_MASK_RECEIVE | VTSER_MASK_TRANSMIT), 0);
  ASSERT_TRUE(peer.send("12345678"));  // the user trigger: 8 bytes
  ASSERT_TRUE(on_the_line([] { return kinds.size() >= 2; }));
  EXPECT_EQ(kinds, (std::vector<int>{VTSER_KIND_RECEIVE, VTSER_KIND_END}));
  kinds.clear();
  char buf[16];
  uint32_t n = 0;
  EXPECT_EQ(vtser_receive(h, sizeof buf, buf, &n), VTSER_OK);
  EXPECT_EQ(n, 8u);
  ASSERT_TRUE(peer.send("9"));  // below the trigger: read into the FIFO, no call
  ASSERT_TRUE(on_the_line([&] { return vtser_receive_fifo_level(h) == 1; }));
  EXPECT_TRUE(kinds.empty());

  uint32_t written = 0;
  vtser_transmit(h, 20, "abcdefghijklmnopqrst", &written);
  EXPECT_TRUE(kinds.empty());  // the UART's FIFO is still going out
  EXPECT_EQ(peer.receive(20), "abcdefghijklmnopqrst");
  ASSERT_TRUE(on_the_line([] { return kinds.size() >= 2; }));  // drained, then the FIFO is empty
  EXPECT_EQ(kinds, (std::vector<int>{VTSER_KIND_TRANSMIT, VTSER_KIND_END}));
  EXPECT_EQ(h->latched_iir & 0x0F, 0x01);  // the last identification of the pass

  // Masks: line status stays enabled at the UART when its cause is disabled, modem
  // status does not.
  ASSERT_EQ(vtser_subint_enable(h, VTSER_MASK_LINE | VTSER_MASK_MODEM), 0);
  EXPECT_EQ(uart_register(VT3626_UART_IER) & 0x0C, 0x0C);
  ASSERT_EQ(vtser_subint_disable(h, VTSER_MASK_LINE), 0);
  EXPECT_EQ(uart_register(VT3626_UART_IER) & 0x0C, 0x0C);
  ASSERT_EQ(vtser_subint_disable(h, VTSER_MASK_MODEM), 0);
  EXPECT_EQ(uart_register(VT3626_UART_IER) & 0x0C, 0x04);
  EXPECT_EQ(h->subint_enable, VTSER_MASK_RECEIVE | VTSER_MASK_TRANSMIT);
  EXPECT_EQ(vtser_subint_enable(nullptr, 1), VTSER_INVALID);
  EXPECT_EQ(vtser_subint_handler_inst(nullptr, record_kind), nullptr);
}

TEST_F(Serial, StatusReadsTakeLatchesFirstAndRegistersOtherwise) {
  EXPECT_EQ(vtser_status_read(h, 0), VTSER_INVALID);
  EXPECT_EQ(vtser_status_read(nullptr, 7), VTSER_INVALID);
  h->latched_lsr = 0x62;
  ASSERT_EQ(vtser_status_read(h, VTSER_STATUS_LINE | VTSER_STATUS_MODEM | VTSER_STATUS_IIR), VTSER_OK);
  EXPECT_EQ(h->line_status, 0x62u);
  EXPECT_EQ(h->latched_lsr, 0);
  EXPECT_EQ(h->modem_status, 0xB0u);  // read now: the line's far end is there
  EXPECT_EQ(h->int_id_status & 0x0F, 0x01u);
  ASSERT_EQ(vtser_status_read(h, VTSER_STATUS_LINE), VTSER_OK);
  EXPECT_EQ(h->line_status & 0x60, 0x60u);  // the register: transmitter empty
  uint32_t v = 0;
  EXPECT_EQ(vtser_io_status_read(h, 1, &v), VTSER_OK);
  EXPECT_EQ(v & 0x60, 0x60u);
  EXPECT_EQ(vtser_io_status_read(h, 4, &v), VTSER_OK);
  EXPECT_EQ(v & 0x0F, 0x01u);
  EXPECT_EQ(vtser_io_ier_set(h, 0x101), VTSER_OK);
  EXPECT_EQ(uart_register(VT3626_UART_IER), 0x01);
  uint32_t clock = 1843200;
  EXPECT_EQ(vtser_set(h, 1, &clock), VTSER_OK);
  EXPECT_EQ(h->uart_clock, 1843200u);
  EXPECT_EQ(vtser_set(h, 2, &clock), VTSER_OK);
  h->uart_clock = VT3626_UART_CLOCK;
  EXPECT_EQ(vtser_word2bytes(0x12345678u), 0x12345678u);
  EXPECT_EQ(vtser_bytes2word(0x12345678u), 0x12345678u);
}

TEST_F(Serial, AReceiveOverflowIsReportedOnceAndTheNewestBytesKept) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(vtser_init(0, 0, 64), h);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 0, -1, 0), 0);  // drop the oldest, one at a time
  vtser_enable(h);
  std::string sent;
  for (int i = 0; i < 99; ++i) sent += static_cast<char>('A' + i % 26);
  sent += '#';  // the last, found nowhere else
  ASSERT_TRUE(peer.send(sent));
  ASSERT_TRUE(on_the_line([&] {
    const vtfifo_struct* f = h->rx_fifo;
    return f->status == VTFIFO_OVERFLOW && vtser_receive_fifo_level(h) == 63 &&
           f->buffer[(f->write_index - 1) & (f->size - 1)] == '#';
  }));
  char buf[128];
  uint32_t n = 0;
  EXPECT_EQ(vtser_receive(h, 10, buf, &n), VTSER_OVERFLOW);
  EXPECT_EQ(std::string(buf, n), sent.substr(37, 10));
  EXPECT_EQ(vtser_receive(h, sizeof buf, buf, &n), VTSER_OK);
  EXPECT_EQ(n, 53u);
  EXPECT_EQ(vtser_receive(h, sizeof buf, buf, &n), VTSER_NOTHING);
  EXPECT_EQ(vtser_error_read(h), 0);
  ASSERT_EQ(vtser_init(0, 0, 256), h);
}

// The line is slower than the writes (the stepped clock stands still here): the transmit
// FIFO keeps what the UART could not take, and the channel cannot be closed until it has
// drained.
TEST_F(Serial, AChannelWithQueuedBytesIsNotClosed) {
  std::string chunk(200, 'q');
  uint32_t written = 0;
  int rounds = 0;
  while (vtser_transmit_fifo_level(h) == 0 && rounds++ < 1000) vtser_transmit(h, 200, chunk.data(), &written);
  ASSERT_GT(vtser_transmit_fifo_level(h), 0u);
  EXPECT_EQ(vtser_transmit(h, 200, chunk.data(), &written), VTSER_OVERFLOW);  // 255 at most
  EXPECT_LT(written, 200u);
  EXPECT_EQ(vtser_free(h), VTSER_BUSY);
  EXPECT_EQ(vtser_handle_get(0, 0), h);

  // Configuring while the transmitter is stuck gives up waiting instead of hanging.
  EXPECT_EQ(vt3626_ser_config(h, nullptr, 115200, 8, 0, 0, 2, 0, 0), 0);

  {
    PtyPeer peer;  // a reader drains the line
    ASSERT_TRUE(peer.ok());
    vtser_enable(h);
    ASSERT_TRUE(on_the_line([&] {
      peer.drain();
      return vtser_transmit_fifo_level(h) == 0;
    }));
  }
  EXPECT_EQ(vtser_free(h), VTSER_OK);
  EXPECT_EQ(vtser_handle_get(0, 0), nullptr);
  EXPECT_EQ(uart_register(VT3626_UART_IER), 0);
  EXPECT_EQ(vtser_free(nullptr), VTSER_E_HANDLE);
  EXPECT_EQ(vtser_fifo_realloc(nullptr, 64), VTSER_E_HANDLE);
}

// A sender that does not stop cannot keep the configuration in its drain loop: it drops
// a bounded amount of pending input (the UART's FIFO at most, here) and goes on; the rest
// comes in afterwards.
TEST_F(Serial, ConfiguringDropsABoundedAmountOfPendingInput) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  vtser_disable(h);
  const size_t sent = 2000;
  ASSERT_TRUE(peer.send(std::string(sent, 'z')));
  ASSERT_TRUE(on_the_line([] { return (uart_register(VT3626_UART_LSR) & 1) != 0; }));
  ASSERT_EQ(vt3626_serial_config(h, 115200, 8, 0, 0, 2, 0, 0), 0);  // interrupts stay off
  vtser_fifo_reset(h);
  vtser_enable(h);
  size_t received = 0;
  auto take = [&] {
    char buf[256];
    uint32_t n = 0;
    vtser_receive(h, sizeof buf, buf, &n);
    received += n;
    return n;
  };
  EXPECT_TRUE(on_the_line([&] {
    take();
    return received >= sent - 64 - 16;  // the drain's bound and the FIFO the reset empties
  })) << received;
  for (int quiet = 0; quiet < 20;) {  // the line empty for the next test
    rtktest::line_time_passes();
    quiet = take() ? 0 : quiet + 1;
  }
  EXPECT_LE(received, sent);
}

TEST_F(Serial, ResetEmptiesTheFifosAndLeavesInterruptsOff) {
  vtfifo_write(h->rx_fifo, 4, "abcd");
  EXPECT_EQ(vtser_fifo_reset(h), 0);
  EXPECT_EQ(vtser_receive_fifo_level(h), 0u);
  EXPECT_EQ(uart_register(VT3626_UART_IER), 0);
  EXPECT_EQ(h->interrupt_enable, 0x03u);  // kept for the next enable
  EXPECT_EQ(vtser_disable(h), 0);
  EXPECT_EQ(vtser_enable(h), 0);
  EXPECT_EQ(uart_register(VT3626_UART_IER), 0x03);
  EXPECT_EQ(vtser_fifo_reset(nullptr), VTSER_INVALID);
  EXPECT_EQ(vtser_transmit(nullptr, 1, "x", nullptr), VTSER_INVALID);
  EXPECT_EQ(vtser_receive(nullptr, 1, nullptr, nullptr), VTSER_INVALID);
  EXPECT_EQ(vtser_transmit_fifo_level(nullptr), 0u);
}

TEST_F(Serial, AFreedChannelIsMadeAnewAndTheOwnershipGivenBack) {
  vt3626_serial_free(h);
  EXPECT_EQ(vtser_lookup_table[VTSER_ONBOARD], nullptr);
  EXPECT_EQ(vtser_handle_get(0, 0), nullptr);
  EXPECT_NE(vt3626_interrupt_mask & (1u << (VT3626_INT_UART - 1)), 0u);  // masked
  vt3626_serial_cleanup();
  EXPECT_EQ(ser3626_owner, 0u);
  h = vtser_init(0, 0, 128);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ser3626_owner, sim_core_id() + 1);
  EXPECT_EQ(h->fifo_size, 128u);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 2, -1, 0), 0);
}

// ---- errors that end the application --------------------------------------------------------

using vtsertest::ErrorCase;
const ErrorCase kErrors[] = {
    {"buffer", 612, "vtser_init( 0x00, ch=0, Buffersize: Illegal"},
    {"channel", 508, "vtser_init( 0x00, ch=1)"},
    {"handle", 601, "vtser_config( 0x00, ch=0, serCh: The UART channel wasn't initialized."},
    {"databits", 603, "vtser_config( 0x12000000, ch=0, databits: Use range 5..8 bits!"},
    {"stopbits", 604, "vtser_config( 0x12000000, ch=0, stopbits: Illegal number (1-2 bits allowed)!"},
    {"trigger", 606, "vtser_config( 0x12000000, ch=0, trigger_level: Illegal UART trigger level!"},
    {"parity", 605, "vtser_config( 0x12000000, ch=0, parity: Illegal parity!"},
    {"transceiver", 609, "vtser_config( 0x12000000, ch=0, uart_mode: Transceiver not supported!"},
    {"user_trigger", 607, "vtser_config( 0x12000000, ch=0, trigger_level: Illegal user trigger level!"},
    {"fifo_mode", 608, "vtser_config( 0x12000000, ch=0, fifo_mode: Use range 0..(fifo_size - 1) bytes!"},
    {"baud", 602, "vtser_config( 0x12000000, ch=0, baudrate: Illegal !"},
};

TEST(SerialErrors, DISABLED_Child) {
  ktest_boot();
  const std::string which = getenv("VTSER_CASE") ? getenv("VTSER_CASE") : "";
  if (which == "buffer") vtser_init(0, 0, 63);
  if (which == "channel") vtser_init(0, 1, 64);
  if (which == "handle") vtser_config(nullptr, 0, 9600, 8, 0, 0, 0, -1, 0);
  vtser_channel_struct* h = vtser_init(0, 0, 64);
  if (which == "databits") vtser_config(h, 0, 9600, 9, 0, 0, 0, -1, 0);
  if (which == "stopbits") vtser_config(h, 0, 9600, 8, 2, 0, 0, -1, 0);
  if (which == "trigger") vtser_config(h, 0, 9600, 8, 0, 0, 4, -1, 0);
  if (which == "parity") vtser_config(h, 0, 9600, 8, 0, 5, 0, -1, 0);
  if (which == "transceiver") vtser_config(h, 0, 9600, 8, 0, 0, 0, -1, 4);
  if (which == "user_trigger") vtser_config(h, 0, 9600, 8, 0, 0, 0, 64, 0);
  if (which == "fifo_mode") vtser_config(h, 64, 9600, 8, 0, 0, 0, -1, 0);
  if (which == "baud") vtser_config(h, 0, 1000000, 8, 0, 0, 0, -1, 0);
}

TEST(SerialErrors, AreReportedWithTheirTextsAndEndTheApplication) {
  vtsertest::expect_reports("SerialErrors.DISABLED_Child", kErrors);
}

}  // namespace
