// The on-board UART: rates and their limits, the programmed line, the FIFO reset, the
// software transmit FIFO, and the line 17 handler with bytes from the pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ser3615.h"
#include "vt3615.h"
#include "vtfifo.h"
#include "zpr_sim.h"

namespace {

using namespace std::chrono_literals;

template <typename F>
bool within(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // The UART takes the peer's bytes at their line time on the board clock.
    if (sim_clock_is_stepped()) sim_clock_step();
    else sim_cpu_idle();
  }
  return true;
}

// The FIFOs' frees, counted with whether line 17 was on at the time (the test links the
// frees through here). A set bit of the controller's mask keeps its line off.
unsigned fifo_frees, fifo_frees_line_on;
uint32_t uart_line_bit;

}  // namespace

extern "C" void __real_vtfifo_free(vtfifo_struct* fifo);
extern "C" void __wrap_vtfifo_free(vtfifo_struct* fifo) {
  if (fifo) {
    ++fifo_frees;
    if (uart_line_bit && !(vt3615_interrupt_mask & uart_line_bit)) ++fifo_frees_line_on;
  }
  __real_vtfifo_free(fifo);
}

namespace {

vtser_channel_struct* fresh(uint32_t fifo_size) {
  vtser_channel_struct* h = nullptr;
  EXPECT_EQ(vt3615_ser_init(VT3615_UART_BASE, fifo_size, &h), VT3615_SER_OK);
  return h;
}

TEST(Vt3615Ser, DivisorsAndRateLimits) {
  const struct {
    uint32_t baud, divisor, actual;
  } rows[] = {{230400, 4, 230400}, {115200, 8, 115200}, {9600, 96, 9600}, {300, 3072, 300},
              {15, 61440, 15},     {14, 0, 0},          {5, 0, 0},        {230401, 0, 0}};
  for (const auto& r : rows) {
    uint32_t actual = 0;
    EXPECT_EQ(vt3615_serial_divisor(r.baud, &actual), r.divisor) << r.baud;
    if (r.divisor) { EXPECT_EQ(actual, r.actual) << r.baud; }
  }
  vtser_channel_struct* h = fresh(64);
  EXPECT_EQ(vt3615_ser_config(h, 0, 14, 8, 1, 0, 0, 0, 0), VT3615_SER_BAD_BAUD) << "the divisor would pass 16 bits";
  EXPECT_EQ(vt3615_ser_config(h, 0, 460800, 8, 1, 0, 0, 0, 0), VT3615_SER_BAD_BAUD);
  EXPECT_EQ(vt3615_ser_config(nullptr, 0, 9600, 8, 1, 0, 0, 0, 0), VT3615_SER_NO_HANDLE);
}

TEST(Vt3615Ser, ConfigProgramsTheLineAndResetKeepsInterruptsOff) {
  vtser_channel_struct* h = fresh(64);
  h->interrupt_enable = 0x05;
  ASSERT_EQ(vt3615_ser_config(h, 0, 300, 7, 1, 2, 2, 0, 1), VT3615_SER_OK);
  EXPECT_EQ(h->actual_baud, 300u);
  EXPECT_EQ(vt3615_serial_register_read(h, 4), 0x02u | 0x04u | 0x18u) << "7 bits, 1 stop bit flag, even";
  vt3615_serial_register_write(h, 4, 0x80u | vt3615_serial_register_read(h, 4));
  EXPECT_EQ(vt3615_serial_register_read(h, 1) | vt3615_serial_register_read(h, 2) << 8, 3072u) << "the divisor";
  vt3615_serial_register_write(h, 4, vt3615_serial_register_read(h, 4) & 0x7Fu);
  EXPECT_EQ(vt3615_serial_register_read(h, 5) & 0x22u, 0x22u) << "flow control by the mode word";
  EXPECT_EQ(vt3615_serial_register_read(h, 2), 0x05u);
  vt3615_serial_register_write(h, 8, 0x5A);
  EXPECT_EQ(vt3615_serial_register_read(h, 8), 0x5Au);
  EXPECT_EQ(vt3615_serial_register_read(h, 9), 0u);
  const uint8_t some[3] = {1, 2, 3};
  vtfifo_write(h->rx_fifo, 3, some);
  EXPECT_EQ(vt3615_ser_fifo_reset(h), 0);
  EXPECT_EQ(vtfifo_in_count_get(h->rx_fifo), 0u) << "the software FIFO too";
  EXPECT_EQ(vt3615_serial_register_read(h, 2), 0u);
  EXPECT_EQ(vt3615_serial_register_read(h, 2), 0u) << "still off";
  vt3615_serial_io_ier_set(h, 0x01);
  EXPECT_EQ(vt3615_serial_register_read(h, 2), 0x01u);
  vt3615_serial_io_ier_set(h, 0);
  EXPECT_EQ(vt3615_ser_fifo_reset(nullptr), 0);
}

TEST(Vt3615Ser, TransmitFillsTheFifoUpToItsCapacity) {
  vtser_channel_struct* h = fresh(64);
  h->interrupt_enable = 0;
  ASSERT_EQ(vt3615_ser_config(h, 0, 230400, 8, 1, 0, 0, 0, 0), VT3615_SER_OK);
  std::vector<uint8_t> bytes(100, 0x41);
  uint32_t written = 0;
  EXPECT_EQ(vt3615_ser_transmit(h, 100, bytes.data(), &written), VT3615_SER_FIFO_FULL);
  EXPECT_EQ(written, 63u) << "a 64-byte ring holds 63";
  EXPECT_EQ(vtfifo_in_count_get(h->tx_fifo), 63u - 16u) << "16 went to the empty transmitter at once";
  // A second init gives fresh FIFOs of the new size on the same handle.
  vtser_channel_struct* again = nullptr;
  ASSERT_EQ(vt3615_ser_init(VT3615_UART_BASE, 128, &again), VT3615_SER_OK);
  EXPECT_EQ(again, h);
  EXPECT_EQ(vtfifo_in_count_get(h->tx_fifo), 0u);
  EXPECT_EQ(vt3615_ser_transmit(h, 100, bytes.data(), &written), VT3615_SER_OK);
  EXPECT_EQ(written, 100u);
}

// A second initialisation frees the old FIFOs only with line 17 off, so its handler cannot
// meet them freed, and leaves the line off until the channel is enabled again.
TEST(Vt3615Ser, ASecondInitFreesTheOldFifosWithTheLineOff) {
  vtser_channel_struct* h = fresh(64);
  vt3615_disable_hardware_int(VT3615_LINE_UART);
  const uint32_t off = vt3615_interrupt_mask;
  vt3615_enable_hardware_int(VT3615_LINE_UART);
  uart_line_bit = vt3615_interrupt_mask ^ off;
  ASSERT_EQ(off & uart_line_bit, uart_line_bit);
  ASSERT_NE(uart_line_bit, 0u);
  fifo_frees = fifo_frees_line_on = 0;
  vtser_channel_struct* again = nullptr;
  ASSERT_EQ(vt3615_ser_init(VT3615_UART_BASE, 128, &again), VT3615_SER_OK);
  EXPECT_EQ(again, h);
  EXPECT_EQ(fifo_frees, 2u);
  EXPECT_EQ(fifo_frees_line_on, 0u);
  EXPECT_EQ(vt3615_interrupt_mask & uart_line_bit, uart_line_bit) << "still off";
  EXPECT_EQ(h->fifo_size, 128u);
  uart_line_bit = 0;
}

// Filled in interrupt context: no allocation there.
volatile int kinds[64];
volatile unsigned kind_count;
void record_kind(vtser_channel_struct*, int kind) {
  if (kind_count < 64) kinds[kind_count] = kind;
  kind_count = kind_count + 1;
}

// Bytes from the pseudo-terminal: the handler collects them in the receive FIFO and
// reports the receive cause once the user trigger is reached (never with trigger 0).
TEST(Vt3615Ser, HandlerCollectsBytesAndReportsTheReceiveCauseAtTheUserTrigger) {
  for (uint32_t trigger : {8u, 0u}) {
    SCOPED_TRACE(trigger);
    vtser_channel_struct* h = fresh(64);
    h->interrupt_enable = 0x01;
    h->user_trigger = trigger;
    h->subint_enable = VT3615_SER_CAUSE_RX;
    h->user_handler = record_kind;
    kind_count = 0;
    ASSERT_EQ(vt3615_ser_config(h, 0, 115200, 8, 1, 0, 0, trigger, 0), VT3615_SER_OK);
    int fd = open(sim_uart_pty_path(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0) << sim_uart_pty_path();
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    vt3615_set_interrupt_status(0x8000u);
    ASSERT_EQ(write(fd, "12345678", 8), 8);
    EXPECT_TRUE(within([&] { return vtfifo_in_count_get(h->rx_fifo) == 8; }));
    vt3615_set_interrupt_status(0);
    if (trigger) {
      ASSERT_GE(kind_count, 2u);
      ASSERT_LE(kind_count, 64u);
      EXPECT_EQ(kinds[0], 0);
      EXPECT_EQ(kinds[kind_count - 1], -1) << "one more call after the burst";
    } else {
      EXPECT_EQ(kind_count, 0u) << "trigger 0 raises no receive cause";
    }
    char got[9] = {};
    EXPECT_EQ(vtfifo_read(h->rx_fifo, 8, got), 8u);
    EXPECT_EQ(std::string(got), "12345678");
    close(fd);
    h->user_handler = vt3615_ser_dummy_fcn;
    vt3615_disable_hardware_int(VT3615_LINE_UART);
  }
}

}  // namespace
