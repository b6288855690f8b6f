// The on-board UART: rates and their limits, the programmed line, the FIFO reset.
#include <gtest/gtest.h>

#include "ser3615.h"

namespace {

// Checks the rate arithmetic on its own, then programs a port and reads the result back through
// the emulated registers. The second test depends on its order, since register 4 selects what
// registers 1 and 2 show.
TEST(Vt3615Ser, DivisorsAndRateLimits) {
  const struct {
    uint32_t baud, divisor, actual;
  } rows[] = {{230400, 4, 230400}, {115200, 8, 115200}, {9600, 96, 9600}, {300, 3072, 300},
              {15, 61440, 15},     {14, 0, 0},          {5, 0, 0},        {230401, 0, 0}};
  // Divisor times rate is 921600 in the valid rows, as in 9600 * 96. Rate 15 gives 61440, which
  // fits 16 bits; 14 would need 65828 and gets 0.
  for (const auto& r : rows) {
    uint32_t actual = 0;
    EXPECT_EQ(vt3615_serial_divisor(r.baud, &actual), r.divisor) << r.baud;
    if (r.divisor) {
      EXPECT_EQ(actual, r.actual) << r.baud;
    }
  }
  vt3615_ser_port port{};
  EXPECT_EQ(vt3615_ser_config(&port, 14, 8, 1, 0, 0, 0), VT3615_SER_BAD_BAUD) << "the divisor would pass 16 bits";
  EXPECT_EQ(vt3615_ser_config(&port, 460800, 8, 1, 0, 0, 0), VT3615_SER_BAD_BAUD);
  EXPECT_EQ(vt3615_ser_config(nullptr, 9600, 8, 1, 0, 0, 0), VT3615_SER_NO_HANDLE);
}

TEST(Vt3615Ser, ConfigProgramsTheLineAndResetKeepsInterruptsOff) {
  vt3615_ser_port port{};
  port.ier = 0x05;
  ASSERT_EQ(vt3615_ser_config(&port, 300, 7, 1, 2, 2, 1), VT3615_SER_OK);
  EXPECT_EQ(port.baud, 300u);
  EXPECT_EQ(vt3615_serial_register_read(4), 0x02u | 0x04u | 0x18u) << "7 bits, 1 stop bit flag, even";
  // Bit 0x80 turns registers 1 and 2 into the divisor's low and high byte: 3072 is 0x0C00, so they
  // read 0x00 and 0x0C. It must be cleared again before register 2 can show the interrupt enables.
  vt3615_serial_register_write(4, 0x80u | vt3615_serial_register_read(4));
  EXPECT_EQ(vt3615_serial_register_read(1) | vt3615_serial_register_read(2) << 8, 3072u) << "the divisor";
  vt3615_serial_register_write(4, vt3615_serial_register_read(4) & 0x7Fu);
  EXPECT_EQ(vt3615_serial_register_read(5) & 0x22u, 0x22u) << "flow control by the mode word";
  EXPECT_EQ(vt3615_serial_register_read(2), 0x05u);
  vt3615_serial_register_write(8, 0x5A);
  EXPECT_EQ(vt3615_serial_register_read(8), 0x5Au);
  EXPECT_EQ(vt3615_serial_register_read(9), 0u);
  // The port still holds 0x05 as its enables, yet the reset leaves register 2 at 0.
  EXPECT_EQ(vt3615_ser_fifo_reset(&port), 0);
  EXPECT_EQ(vt3615_serial_register_read(2), 0u);
  EXPECT_EQ(vt3615_serial_register_read(2), 0u) << "still off";
  vt3615_serial_io_ier_set(0x01);
  EXPECT_EQ(vt3615_serial_register_read(2), 0x01u);
  vt3615_serial_io_ier_set(0);
  EXPECT_EQ(vt3615_ser_fifo_reset(nullptr), 0);
}

}  // namespace
