// Serial channels on the bus boards' UARTs, each a 16550 model whose line is a
// pseudo-terminal, on the stepped clock: a VT6222 in slot 4 (its set-up outside the
// system, so its slot is marked initialised) and a VT6430S in slot 5, a board without
// serial ports in slot 3. The configuration errors with their texts in check order, the
// divisors, line time, the interrupt protocol per cause, framing errors from the peer's own
// settings, a modem line from the control socket, the half-duplex turn-around and the word
// transfer of the serial interface board.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ktest_boot.h"
#include "pty_peer.hpp"
#include "vt6430s.h"
#include "vtser.h"
#include "vtser_board.h" /* the interrupt lock */
#include "vtser_drivers.h"
#include "vtser_reports.hpp"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_bus_desc.h"
#include "zpr_sim.h"
#include "zpr_sim_ser16550.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

namespace {

using rtktest::eventually;

constexpr unsigned kOther = 3, kSingle = 4, kQuad = 5;
const uint32_t kSingleBase = xpb_fast_form_base(kSingle);
const uint32_t kQuadBase = xpb_slot_form_base(kQuad);
constexpr uint64_t kMs = 1000000;  // board ticks (ns)

void place(unsigned slot, const char* name) {
  int32_t type = 0;
  uint32_t id = 0;
  ASSERT_EQ(sim_xpb_catalogue_find(name, &type, &id), 0) << name;
  sim_xpb_slot_set(slot, id, type);
}

// The bus as the tests see it; every process (also the error children) builds it anew.
void boot_bus() {
  ktest_boot();
  for (unsigned s = 0; s < 16; ++s) sim_xpb_slot_set(s, SIM_XPB_EMPTY_ID, -1);
  place(kOther, "VT6201");
  place(kSingle, "VT6222");
  place(kQuad, "VT6430S");
  sim_xpb_serial_board(kSingle, 0);
  sim_xpb_serial_board(kQuad, 1);
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  xpb_peripheral_init = xpb_peripheral_init | 1u << kSingle;
  vt6430s_init(kQuadBase);
  vtser_vcm_register();
}

// The far end of one UART's line, set up as a terminal program sets it.
class Peer {
 public:
  Peer(unsigned slot, unsigned channel, speed_t speed = B9600) {
    fd_ = open(sim_ser16550_pty(sim_xpb_serial_uart(slot, channel)), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return;
    termios t;
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);
  }
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool send(const std::string& s) { return write(fd_, s.data(), s.size()) == ssize_t(s.size()); }
  std::string drain() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd_, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    return got;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The control socket of one UART's line.
class Control {
 public:
  Control(unsigned slot, unsigned channel) {
    std::string name = sim_ser16550_ctl(sim_xpb_serial_uart(slot, channel));
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    a.sun_path[0] = 0;
    if (name.empty() ||
        connect(fd_, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Control() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string ask(const std::string& line) {
    std::string q = line + "\n", answer;
    if (write(fd_, q.data(), q.size()) != ssize_t(q.size())) return "<unsent>";
    char c;
    while (read(fd_, &c, 1) == 1 && c != '\n') answer += c;
    return answer;
  }

 private:
  int fd_ = -1;
};

// Moves the stepped clock in steps of `step` until `done` holds (bounded in real time).
template <typename F>
bool run_until(F done, uint64_t step = kMs) {
  return eventually([&] {
    sim_clock_advance(step);
    return done();
  });
}

std::vector<int> kinds;
void record(vtser_channel_struct*, int kind) { kinds.push_back(kind); }

uint32_t divisor_of(vtser_channel_struct* h) {
  auto rd = [&](unsigned r) {
    return h->board_type == 14 ? vt6430_serial_register_read(h, r)
                               : vt6222_serial_register_read(h, VT62XX_UART_WORD0 + r);
  };
  auto wr = [&](unsigned r, uint32_t v) {
    if (h->board_type == 14) vt6430_serial_register_write(h, r, v);
    else vt6222_serial_register_write(h, VT62XX_UART_WORD0 + r, v);
  };
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t lcr = rd(3);
  wr(3, lcr | 0x80u);
  uint32_t d = rd(1) << 8 | rd(0);
  wr(3, lcr);
  torlib_int_unlock(l);
  return d;
}

class BusSerial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { boot_bus(); }
  void SetUp() override {
    sim_irq_enable();
    kinds.clear();
  }
  void TearDown() override {
    for (vtser_channel_struct* h : opened) {
      vtser_subint_handler_inst(h, vt6222_serial_dummy_fcn);
      vtser_subint_disable(h, 0x0F);
      vtser_fifo_reset(h);
      vtser_free(h);
    }
    opened.clear();
  }
  vtser_channel_struct* open_channel(uint32_t base, uint32_t channel, uint32_t size = 256) {
    vtser_channel_struct* h = vtser_init(base, channel, size);
    if (h) opened.push_back(h);
    return h;
  }
  std::vector<vtser_channel_struct*> opened;
};

TEST_F(BusSerial, ChannelsSitAtTheirSlotWhateverTheAddressForm) {
  vtser_channel_struct* a = open_channel(kSingleBase, 0);
  vtser_channel_struct* q = open_channel(kQuadBase, 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(vtser_lookup_table[kSingle * 4], a);
  EXPECT_EQ(vtser_lookup_table[kQuad * 4 + 2], q);
  EXPECT_EQ(a->board_type, 35);
  EXPECT_EQ(a->descr_column, 8);
  EXPECT_EQ(q->board_type, 14);
  EXPECT_EQ(q->descr_column, 4);
  EXPECT_EQ(q->uart_clock, 1843200u);
  // Both forms of a slot's address reach the same entry.
  EXPECT_EQ(vtser_handle_get(xpb_slot_form_base(kSingle), 0), a);
  EXPECT_EQ(vtser_handle_get(xpb_fast_form_base(kQuad), 2), q);
  EXPECT_EQ(vtser_handle_get(kQuadBase, 1), nullptr);  // not opened
  EXPECT_EQ(vtser_handle_get(xpb_slot_form_base(kOther), 0), nullptr);
  EXPECT_EQ(vtser_free(q), 0);
  EXPECT_EQ(vtser_handle_get(kQuadBase, 2), nullptr);
  EXPECT_EQ(vtser_init(kQuadBase, 2, 256), q);  // the handle stays for the next opening
}

TEST_F(BusSerial, DivisorsAndRateLimitsPerBoard) {
  struct Case {
    uint32_t base, channel, baud, mode, clock;  // clock 0: the board's
    uint32_t divisor, actual;
  } cases[] = {
      {kSingleBase, 0, 9600, 0, 0, 104, 9615},     {kSingleBase, 0, 115200, 0, 0, 9, 111111},
      {kSingleBase, 0, 1000000, 2, 0, 1, 1000000}, {kQuadBase, 1, 115200, 0, 0, 1, 115200},
      {kQuadBase, 1, 9600, 0, 0, 12, 9600},        {kQuadBase, 1, 230400, 2, 3686400, 1, 230400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.baud));
    vtser_channel_struct* h = open_channel(c.base, c.channel);
    ASSERT_NE(h, nullptr);
    if (c.clock) { ASSERT_EQ(vtser_set(h, 1, &c.clock), 0); }
    ASSERT_EQ(vtser_config(h, 1, c.baud, 8, 0, 0, 2, -1, c.mode), 0);
    EXPECT_EQ(divisor_of(h), c.divisor);
    EXPECT_EQ(h->actual_baud, c.actual);
    uint32_t board_clock = 1843200;
    vtser_set(h, 1, &board_clock);
  }
  // The board functions on their own: 9600 programs 12 and reads back as 9600.
  vt6430s_uart_init(kQuadBase, 4, 9600, 8, 1, 0, 0, -1, 0);
  uint32_t baud = 0, bits = 0, stops = 0, parity = 9, fifo = 9, ier = 9;
  vt6430s_read_uart_init(kQuadBase, 4, &baud, &bits, &stops, &parity, &fifo, &ier);
  EXPECT_EQ(baud, 9600u);
  EXPECT_EQ(bits, 8u);
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(parity, 0u);
  EXPECT_EQ(fifo, 0u);  // trigger -1 leaves the FIFOs off
  EXPECT_EQ(vt6430s_fifo_state(kQuadBase, 4), 0);
  vt6430s_fifo_enable(kQuadBase, 4, 0xC0);
  EXPECT_EQ(vt6430s_fifo_state(kQuadBase, 4), 1);
}

TEST_F(BusSerial, ACharacterTakesItsBitTimesOnTheBoardClock) {
  vtser_channel_struct* h = open_channel(kSingleBase, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 9600, 8, 0, 0, 2, -1, 0), 0);
  Peer peer(kSingle, 0);
  // 10 bits at 9615 baud (divisor 104 on 16 MHz): 1040000 ns.
  const uint64_t char_ns = 10ull * 16 * 104 * 1000000000ull / 16000000ull;
  uint32_t n = 0;
  ASSERT_EQ(vtser_transmit(h, 1, "Z", &n), 0);
  EXPECT_EQ(vtser_io_status_read(h, 1, &n), 0);
  EXPECT_EQ(n & 0x40u, 0u);  // the transmitter is busy
  sim_clock_advance(char_ns - 1000);
  vtser_io_status_read(h, 1, &n);
  EXPECT_EQ(n & 0x40u, 0u);
  sim_clock_advance(2000);
  vtser_io_status_read(h, 1, &n);
  EXPECT_EQ(n & 0x60u, 0x60u);
  std::string got;
  EXPECT_TRUE(eventually([&] { return (got += peer.drain()) == "Z"; })) << got;
}

TEST_F(BusSerial, AFullReceiveFifoLosesTheByteWithAnOverrun) {
  vtser_channel_struct* h = open_channel(kQuadBase, 2);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 3, -1, 0), 0);
  ASSERT_EQ(vtser_disable(h), 0);  // nobody empties the UART
  Peer peer(kQuad, 2, B115200);
  std::string sent = "0123456789abcdefXYZ";  // 19 into a 16-byte FIFO
  ASSERT_TRUE(peer.send(sent));
  uint32_t lsr = 0;
  ASSERT_TRUE(run_until(
      [&] {
        lsr = vt6430s_read_lsr(kQuadBase, 3);
        return (lsr & 0x02u) != 0;
      },
      100000));
  std::string got;
  while (vt6430s_data_ready(kQuadBase, 3)) got += char(vt6430s_rx_byte_int_u8(kQuadBase, 3));
  EXPECT_EQ(got, sent.substr(0, 16));                     // the first 16 in, the rest lost
  EXPECT_EQ(vt6430s_read_lsr(kQuadBase, 3) & 0x02u, 0u);  // read once, cleared
}

TEST_F(BusSerial, CausesReachTheUserHandlerByTheProtocol) {
  vtser_channel_struct* h = open_channel(kSingleBase, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 2, -1, 0), 0);  // trigger 8, user trigger from it
  EXPECT_EQ(h->user_trigger, 8u);
  vtser_subint_handler_inst(h, record);
  vtser_subint_enable(h, VTSER_MASK_RECEIVE | VTSER_MASK_LINE);
  vtser_subint_disable(h, VTSER_MASK_LINE);  // still enabled at the UART, no longer called
  ASSERT_EQ(vtser_enable(h), 0);
  Peer peer(kSingle, 0, B115200);

  ASSERT_TRUE(peer.send("12345678"));
  ASSERT_TRUE(run_until([&] { return vtser_receive_fifo_level(h) == 8; }, 100000));
  EXPECT_EQ(kinds, (std::vector<int>{0, -1}));
  char buf[64];
  uint32_t n = 0;
  EXPECT_EQ(vtser_receive(h, sizeof buf, buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "12345678");

  // 40 bytes through a 16-byte UART FIFO: none lost, so no chunk was bigger.
  std::string out;
  for (int i = 0; i < 40; ++i) out += char('a' + i % 26);
  ASSERT_EQ(vtser_transmit(h, uint32_t(out.size()), out.data(), &n), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += peer.drain()).size() >= out.size(); }, 100000));
  EXPECT_EQ(got, out);

  // A framing error: latched for the status read, the handler not called for it.
  kinds.clear();
  termios t;
  tcgetattr(peer.fd(), &t);
  cfsetspeed(&t, B19200);
  tcsetattr(peer.fd(), TCSANOW, &t);
  ASSERT_TRUE(peer.send("x"));
  ASSERT_TRUE(run_until([&] { return h->latched_lsr != 0; }, 100000));
  EXPECT_EQ(kinds, std::vector<int>{});
  ASSERT_EQ(vtser_status_read(h, VTSER_STATUS_LINE), 0);
  EXPECT_EQ(h->line_status & 0x08u, 0x08u);
}

TEST_F(BusSerial, APeerAtAnotherSpeedGivesFramingErrors) {
  vtser_channel_struct* h = open_channel(kQuadBase, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 9600, 8, 0, 0, 0, -1, 0), 0);
  // The handler latches the line status at its cause; the receive path's own status
  // reads would clear the errors before anyone saw them.
  vtser_subint_enable(h, VTSER_MASK_LINE);
  ASSERT_EQ(vtser_enable(h), 0);
  struct Case {
    speed_t speed;
    const char* frame;  // declared on the control socket ("-": none)
    uint8_t errors;
  } cases[] = {{B9600, "-", 0}, {B19200, "-", 0x08}, {B9600, "8E1", 0x04}, {B9600, "7N1", 0x08}, {B9600, "8N1", 0}};
  Control control(kQuad, 0);
  ASSERT_TRUE(control.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Peer peer(kQuad, 0, c.speed);
    EXPECT_EQ(control.ask(std::string("frame ") + c.frame), "ok");
    vtser_status_read(h, VTSER_STATUS_LINE);  // clears what came before
    ASSERT_TRUE(peer.send("q"));
    ASSERT_TRUE(run_until([&] { return vtser_receive_fifo_level(h) == 1; }));
    ASSERT_EQ(vtser_status_read(h, VTSER_STATUS_LINE), 0);
    EXPECT_EQ(h->line_status & 0x0Cu, c.errors) << c.speed;
    char b;
    uint32_t n;
    vtser_receive(h, 1, &b, &n);
  }
}

TEST_F(BusSerial, AModemLineFromTheControlSocketIsKindThree) {
  vtser_channel_struct* h = open_channel(kQuadBase, 3);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 9600, 8, 0, 0, 0, -1, 0), 0);
  vtser_subint_handler_inst(h, record);
  vtser_subint_enable(h, VTSER_MASK_MODEM);
  ASSERT_EQ(vtser_enable(h), 0);
  Control control(kQuad, 3);
  ASSERT_TRUE(control.ok());
  auto ask = [&](const std::string& line) { return control.ask(line); };
  kinds.clear();
  EXPECT_EQ(ask("cts 0"), "ok");
  ASSERT_TRUE(run_until([&] { return !kinds.empty(); }));
  EXPECT_EQ(kinds, (std::vector<int>{3, -1}));
  EXPECT_EQ(h->latched_msr & 0x11u, 0x01u);  // CTS changed, and is now off
  vt6430s_write_mcr(kQuadBase, 4, 0x0B);
  EXPECT_EQ(ask("mcr"), "mcr 11");
  EXPECT_EQ(ask("bogus"), "error");
}

TEST_F(BusSerial, HalfDuplexTurnsTheLineDriverAround) {
  vtser_channel_struct* h = open_channel(kQuadBase, 1);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 9600, 8, 0, 0, 0, -1, 4), 0);
  ASSERT_EQ(vtser_enable(h), 0);
  Peer peer(kQuad, 1);
  uint32_t n = 0;
  ASSERT_EQ(vtser_transmit(h, 4, "abcd", &n), 0);
  EXPECT_EQ(vt6430s_read_mcr(kQuadBase, 2), 2u);  // on while sending
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += peer.drain()).size() >= 4 && vt6430s_read_mcr(kQuadBase, 2) == 0; }));
  EXPECT_EQ(got, "abcd");
  EXPECT_EQ(vt6430s_read_mcr(kQuadBase, 2), 0u);

  // The board function alone: on for the byte, off once it is out.
  ASSERT_EQ(vtser_disable(h), 0);
  sim_clock_set_read_increment(1000);  // the wait's clock moves: the byte gets out
  EXPECT_EQ(vt6430s_tx_byte_rs485(kQuadBase, 2, 'e'), 0);
  sim_clock_set_read_increment(0);
  EXPECT_EQ(vt6430s_read_mcr(kQuadBase, 2), 0u);
  EXPECT_EQ(vt6430s_read_lsr(kQuadBase, 2) & 0x40u, 0x40u);
}

TEST_F(BusSerial, WordsCrossLeastSignificantByteFirst) {
  // Before the enable and outside 1-4: refused, nothing touched.
  uint32_t w = 0x12345678;
  EXPECT_EQ(vt6430s_tx_word_poll(kQuadBase, 3, &w), 1);
  EXPECT_EQ(vt6430s_rx_word_poll(kQuadBase, 3, &w), 1);
  vt6430s_uart_init(kQuadBase, 3, 115200, 8, 1, 0, 0, 0, 0);
  vt6430s_word_transfer_enable(kQuadBase, 3);
  ASSERT_NE(vt6430s_pp[kQuad], nullptr);
  EXPECT_EQ(vt6430s_rx_word_poll(kQuadBase, 0, &w), 1);
  EXPECT_EQ(vt6430s_rx_word_poll(kQuadBase, 5, &w), 1);
  Peer peer(kQuad, 2, B115200);
  ASSERT_TRUE(peer.send(std::string("\x01\x02", 2)));
  ASSERT_TRUE(run_until([&] { return vt6430s_data_ready(kQuadBase, 3) && vt6430s_pp[kQuad] != nullptr; }, 200000));
  sim_clock_advance(kMs);
  EXPECT_EQ(vt6430s_rx_word_poll(kQuadBase, 3, &w), 1);  // two of four
  ASSERT_TRUE(peer.send(std::string("\x03\x04", 2)));
  uint32_t word = 0;
  EXPECT_TRUE(run_until([&] { return vt6430s_rx_word_poll(kQuadBase, 3, &word) == 0; }, 200000));
  EXPECT_EQ(word, 0x04030201u);
  w = 0x44434241;
  EXPECT_EQ(vt6430s_tx_word_poll(kQuadBase, 3, &w), 0);
  std::string got;
  EXPECT_TRUE(run_until([&] { return (got += peer.drain()).size() >= 4; }, 200000));
  EXPECT_EQ(got, "ABCD");
  vt6430s_word_transfer_disable(kQuadBase, 3);
}

// ---- an interrupt between select and data ------------------------------------------------

// In front of the serial interface board's model: every select and data access is traced,
// and the first select after arming raises the slave interrupt of channel 1 at once, whose
// handler selects registers of its own on the shared select word.
struct Interposer {
  const sim_device_ops *regs = nullptr, *fast = nullptr;
  void* ctx = nullptr;
  volatile int armed = 0;
  char kind[256];
  uint32_t what[256];
  volatile unsigned len = 0;
  void note(char k, uint32_t w) {
    const unsigned i = len;
    if (i >= sizeof kind) return;
    kind[i] = k;
    what[i] = w;
    len = i + 1;
  }
};
Interposer interposer;

uint32_t interposed_read(void* ctx, uint32_t off, unsigned width) {
  auto* ip = static_cast<Interposer*>(ctx);
  if (off / 4u < 4u) ip->note('D', off / 4u);
  return ip->regs->read(ip->ctx, off, width);
}

void interposed_write(void* ctx, uint32_t off, uint32_t value, unsigned width) {
  auto* ip = static_cast<Interposer*>(ctx);
  const uint32_t w = off / 4u;
  if (w == 13u) ip->note('S', value);
  if (w < 4u) ip->note('D', w);
  ip->regs->write(ip->ctx, off, value, width);
  if (w == 13u && ip->armed) {
    ip->armed = 0;
    sim_xpb_slave_request(kQuad, 0);
  }
}

const sim_device_ops interposed_ops = {.read = interposed_read, .write = interposed_write};

TEST_F(BusSerial, AnInterruptBetweenSelectAndDataNeverPairsWrongWords) {
  vtser_channel_struct* other = open_channel(kQuadBase, 0);
  vtser_channel_struct* h = open_channel(kQuadBase, 2);
  ASSERT_NE(other, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(other, 1, 115200, 8, 0, 0, 0, -1, 0), 0);
  vtser_subint_handler_inst(other, record);
  ASSERT_EQ(vtser_enable(other), 0);
  ASSERT_EQ(vtser_config(h, 1, 9600, 8, 0, 0, 0, -1, 0), 0);  // LCR 0x03
  const uint8_t ier = vt6430s_reg_read(kQuadBase, 2, 1);

  ASSERT_EQ(sim_xpb_model_get(kQuad, &interposer.regs, &interposer.fast, &interposer.ctx), 0);
  ASSERT_NE(interposer.regs, nullptr);
  sim_xpb_model_set(kQuad, &interposed_ops, interposer.fast, &interposer);
  struct Case {
    const char* name;
    unsigned reg;
    int write;  // -1: a read
    uint8_t expect;
  } cases[] = {
      {"scratch written", 7, 0x5A, 0x5A},
      {"scratch read", 7, -1, 0x5A},
      {"line control read", 3, -1, 0x03},
      {"interrupt enable read", 1, -1, ier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interposer.len = 0;
    interposer.armed = 1;
    uint8_t got = 0;
    if (c.write >= 0) vt6430s_reg_write(kQuadBase, 2, c.reg, uint32_t(c.write));
    else got = vt6430s_reg_read(kQuadBase, 2, c.reg);
    const unsigned n = interposer.len;
    ASSERT_GE(n, 3u);
    // The pair is whole: the data word of channel 3 right after its select ...
    EXPECT_EQ(interposer.kind[0], 'S');
    EXPECT_EQ(interposer.what[0], c.reg);
    EXPECT_EQ(interposer.kind[1], 'D');
    EXPECT_EQ(interposer.what[1], 2u);
    // ... and the interrupt came within the same call, after it.
    bool handler_ran = false;
    for (unsigned i = 2; i < n; ++i) handler_ran |= interposer.kind[i] == 'D' && interposer.what[i] == 0u;
    EXPECT_TRUE(handler_ran);
    if (c.write >= 0) got = vt6430s_reg_read(kQuadBase, 2, c.reg);
    EXPECT_EQ(got, c.expect);
  }
  sim_xpb_model_set(kQuad, interposer.regs, interposer.fast, interposer.ctx);
  // The written byte went nowhere else: channel 3's FIFOs are still on, its IER as it was.
  EXPECT_EQ(vt6430s_reg_read(kQuadBase, 2, 2) & 0xC0u, 0xC0u);
  EXPECT_EQ(vt6430s_reg_read(kQuadBase, 2, 1), ier);
}

// ---- a reopening without memory -----------------------------------------------------------

TEST_F(BusSerial, AReopeningWhoseFifosCannotBeMadeLeavesTheChannelQuietAndClosed) {
  vtser_channel_struct* h = open_channel(kSingleBase, 0);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(vtser_config(h, 1, 115200, 8, 0, 0, 0, -1, 0), 0);
  vtser_subint_handler_inst(h, record);
  vtser_subint_enable(h, VTSER_MASK_RECEIVE);
  ASSERT_EQ(vtser_enable(h), 0);
  const vtfifo_struct *tx = h->tx_fifo, *rx = h->rx_fifo;

  // More than the board's heap holds: refused, and the channel neither open nor serving.
  EXPECT_EQ(vtser_init(kSingleBase, 0, 0x7FFFFFFFu), nullptr);
  EXPECT_EQ(vtser_handle_get(kSingleBase, 0), nullptr);
  EXPECT_EQ(h->tx_fifo, tx);  // it keeps what it had: never null FIFOs
  EXPECT_EQ(h->rx_fifo, rx);
  EXPECT_EQ(vt6222_serial_register_read(h, VT62XX_UART_WORD0 + 1) & 0x0Fu, 0u);  // IER
  Peer peer(kSingle, 0, B115200);
  ASSERT_TRUE(peer.send("12345678"));
  run_until([&] { return (vt6222_serial_register_read(h, VT62XX_UART_WORD0 + 5) & 1u) != 0; }, 100000);
  for (int i = 0; i < 20; ++i) sim_clock_advance(kMs);
  EXPECT_EQ(kinds, std::vector<int>{});
  EXPECT_EQ(vtser_receive_fifo_level(h), 0u);

  // Opened again with a size that fits, it is the same handle.
  EXPECT_EQ(vtser_init(kSingleBase, 0, 256), h);
  EXPECT_EQ(vtser_handle_get(kSingleBase, 0), h);
}

// ---- errors that end the application ---------------------------------------------------

using vtsertest::ErrorCase;
const ErrorCase kErrors[] = {
    {"buffer", 612, "vtser_init( 0x04, ch=0, Buffersize: Illegal"},
    {"channel", 508, "vtser_init( 0x04, ch=1)"},
    {"quad channel", 508, "vtser_init( 0x05, ch=4)"},
    {"no serial board", 100, "vtser_init( 0x03, ch=0, Board not found!"},
    {"no serial board fast", 100, "vtser_init( 0x03, ch=0, Board not found!"},
    {"empty slot", 100, "vtser_init( 0x09, ch=0, Board not found!"},
    {"databits first", 603, "vtser_config( 0x08000000 + 4, ch=0, databits: Use range 5..8 bits!"},
    {"stopbits", 604, "vtser_config( 0x08000000 + 4, ch=0, stopbits: Illegal number (1-2 bits allowed)!"},
    {"trigger", 606, "vtser_config( 0x08000000 + 4, ch=0, trigger_level: Illegal UART trigger level!"},
    {"parity", 605, "vtser_config( 0x08000000 + 4, ch=0, parity: Illegal parity!"},
    {"mark on quad", 605, "vtser_config( 0x11000140, ch=0, parity: Illegal parity!"},
    {"autoflow", 611, "vtser_config( 0x08000000 + 4, ch=0, uart_mode: Autoflow is not supported!"},
    {"mode 4", 609, "vtser_config( 0x08000000 + 4, ch=0, uart_mode: Transceiver not supported!"},
    {"user trigger", 607, "vtser_config( 0x08000000 + 4, ch=0, trigger_level: Illegal user trigger level!"},
    {"fifo mode", 608, "vtser_config( 0x08000000 + 4, ch=0, fifo_mode: Use range 0..(fifo_size - 1) bytes!"},
    {"baud mode 0", 602, "vtser_config( 0x08000000 + 4, ch=0, baudrate: Illegal !"},
    {"baud quad", 602, "vtser_config( 0x11000140, ch=0, baudrate: Illegal !"},
};

TEST(BusSerialErrors, DISABLED_Child) {
  boot_bus();
  const std::string c = getenv("VTSER_CASE") ? getenv("VTSER_CASE") : "";
  if (c == "buffer") vtser_init(kSingleBase, 0, 63);
  if (c == "channel") vtser_init(kSingleBase, 1, 64);
  if (c == "quad channel") vtser_init(kQuadBase, 4, 64);
  if (c == "no serial board") vtser_init(xpb_slot_form_base(kOther), 0, 64);
  if (c == "no serial board fast") vtser_init(xpb_fast_form_base(kOther), 0, 64);
  if (c == "empty slot") vtser_init(xpb_fast_form_base(9), 0, 64);
  // 100 bytes asked for: the ring holds 63.
  vtser_channel_struct* h = vtser_init(kSingleBase, 0, 100);
  vtser_channel_struct* q = vtser_init(kQuadBase, 0, 64);
  if (c == "databits first") vtser_config(h, 0, 9600, 4, 2, 9, 4, -1, 0);
  if (c == "stopbits") vtser_config(h, 0, 9600, 8, 2, 9, 4, -1, 0);
  if (c == "trigger") vtser_config(h, 0, 9600, 8, 0, 9, 4, -1, 0);
  if (c == "parity") vtser_config(h, 0, 9600, 8, 0, 5, 0, -1, 1);
  if (c == "mark on quad") vtser_config(q, 0, 9600, 8, 0, 3, 0, -1, 0);
  if (c == "autoflow") vtser_config(h, 0, 9600, 8, 0, 0, 0, -1, 1);
  if (c == "mode 4") vtser_config(h, 0, 9600, 8, 0, 0, 0, -1, 4);
  if (c == "user trigger") vtser_config(h, 0, 9600, 8, 0, 0, 0, 64, 0);
  if (c == "fifo mode") vtser_config(h, 64, 9600, 8, 0, 0, 0, -1, 0);
  if (c == "baud mode 0") vtser_config(h, 0, 115201, 8, 0, 0, 0, -1, 0);
  if (c == "baud quad") vtser_config(q, 0, 115201, 8, 0, 0, 0, -1, 0);
}

TEST(BusSerialErrors, AreReportedInCheckOrderWithTheirTexts) {
  // The single-port board's base word, written as the reports write it.
  vtsertest::expect_reports("BusSerialErrors.DISABLED_Child", kErrors, [](const std::string& text) {
    std::string out = text;
    size_t plus = out.find("0x08000000 + 4");
    if (plus != std::string::npos) {
      char b[16];
      snprintf(b, sizeof b, "0x%02X", kSingleBase);
      out.replace(plus, 14, b);
    }
    return out;
  });
}

}  // namespace
