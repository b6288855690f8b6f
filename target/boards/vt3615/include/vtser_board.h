/* The serial layer's roles on the VT3615: the on-board UART's driver (ser3615.h) in the
 * descriptor column of this board's UART, the board's interrupt lock, and the clock the
 * drivers' waits count. */
#ifndef ZPR_VTSER_BOARD_H
#define ZPR_VTSER_BOARD_H

#include <stdint.h>

#include "ser3615.h"
#include "vt3615.h"
#include "vt3615_lock.h"

#define VTSER_ONBOARD_COLUMN 1

#define board_ser_init vt3615_ser_init
#define board_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, mode) \
  vt3615_ser_config((h), (fifo_mode), (baud), (data_bits), (stop_bits), (parity), (uart_trigger),            \
                    (uint32_t)(user_trigger), (mode))
#define board_ser_transmit vt3615_ser_transmit
#define board_ser_fifo_reset vt3615_ser_fifo_reset
#define board_serial_register_read vt3615_serial_register_read
#define board_serial_io_ier_set vt3615_serial_io_ier_set

/* The time base and its period, the decrementer's (clocks not set yet: 1 ns). */
static inline uint64_t vt3615_ser_timebase(void) {
  uint32_t tb[2];
  vt3615_timebase_read(tb);
  return (uint64_t)tb[1] << 32 | tb[0];
}
#define board_ser_clock_ticks() vt3615_ser_timebase()
#define board_ser_tick_seconds() (vt3615_decr_prd > 0 ? vt3615_decr_prd : 1e-9)

#endif
