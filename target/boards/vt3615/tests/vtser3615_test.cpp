// The generic serial channels on the VT3615: base 0 opens the on-board UART through its
// driver, in this board's descriptor column and at the layer's on-board entry; what is not
// there (a second channel, a serial board in an empty slot, rates the divisor cannot give)
// is reported and ends the application, in fresh board processes. The bus boards' channels
// are vtser_bus3615_test's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ser3615.h"
#include "vt3615.h"
#include "vtser.h"
#include "vtser_reports.hpp"

namespace {

TEST(Vtser3615, TheOnBoardChannelIsTheBoardsUartAtItsEntry) {
  vtser_channel_struct* h = vtser_init(0, 0, 128);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(vtser_lookup_table[VTSER_ONBOARD], h);
  EXPECT_EQ(vt3615_serial_handle(), h);
  EXPECT_EQ(h->board_type, VTSER_BOARD_ONBOARD);
  EXPECT_EQ(h->descr_column, 1);
  EXPECT_EQ(h->uart_clock, VT3615_UART_CLOCK) << "the column leaves the clock to the driver";
  EXPECT_EQ(h->base_address, VT3615_UART_BASE);
  EXPECT_EQ(vt3615_get_interrupt_vector(VT3615_LINE_UART), &vt3615_ser_interrupt_handler);
  EXPECT_EQ(vtser_handle_get(0, 0), h);
  EXPECT_EQ(vtser_handle_get(0x01800000u, 0), nullptr) << "no board in slot 3";

  // Autoflow and mark parity are this UART's; the driver programs the rate it can give.
  ASSERT_EQ(vtser_config(h, 1, 230400, 8, 0, 3, 2, -1, 1), 0);
  EXPECT_EQ(h->actual_baud, 230400u);
  EXPECT_EQ(h->user_trigger, 8u);
  EXPECT_EQ(vt3615_serial_register_read(h, 2), 0x03u) << "receive and transmitter-empty enabled";
  EXPECT_EQ(vt3615_serial_register_read(h, 5) & 0x22u, 0x22u) << "flow control";

  // Closed, the channel is not open; opened again, it is the same handle.
  ASSERT_EQ(vtser_free(h), 0);
  EXPECT_EQ(vtser_handle_get(0, 0), nullptr);
  EXPECT_EQ(vt3615_serial_register_read(h, 2), 0u) << "interrupts off";
  EXPECT_EQ(vtser_init(0, 0, 64), h);
  EXPECT_EQ(h->fifo_size, 64u);
}

using vtsertest::ErrorCase;
const ErrorCase kErrors[] = {
    {"channel", 508, "vtser_init( 0x00, ch=1)"},
    {"bus", 100, "vtser_init( 0x03, ch=0, Board not found!"},
    {"buffer", 612, "vtser_init( 0x00, ch=0, Buffersize: Illegal"},
    {"slow", 602, "vtser_config( 0x12000000, ch=0, baudrate: Illegal !"},
    {"fast", 602, "vtser_config( 0x12000000, ch=0, baudrate: Illegal !"},
    {"transceiver", 609, "vtser_config( 0x12000000, ch=0, uart_mode: Transceiver not supported!"},
};

TEST(Vtser3615Errors, DISABLED_Child) {
  const std::string which = getenv("VTSER_CASE") ? getenv("VTSER_CASE") : "";
  if (which == "channel") vtser_init(0, 1, 64);
  if (which == "bus") vtser_init(0x01800000u, 0, 64);
  if (which == "buffer") vtser_init(0, 0, 63);
  vtser_channel_struct* h = vtser_init(0, 0, 64);
  // Below 15 baud the divisor no longer fits its 16 bits.
  if (which == "slow") vtser_config(h, 0, 14, 8, 0, 0, 0, -1, 0);
  if (which == "fast") vtser_config(h, 0, 460800, 8, 0, 0, 0, -1, 0);
  if (which == "transceiver") vtser_config(h, 0, 9600, 8, 0, 0, 0, -1, 2);
}

TEST(Vtser3615Errors, AreReportedWithTheirTextsAndEndTheApplication) {
  vtsertest::expect_reports("Vtser3615Errors.DISABLED_Child", kErrors);
}

}  // namespace
