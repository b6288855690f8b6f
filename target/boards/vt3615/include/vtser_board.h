/* The serial layer's roles on the VT3615: the on-board UART's driver (ser3615.h) in the
 * descriptor column of this board's UART, and the board's interrupt lock. */
#ifndef ZPR_VTSER_BOARD_H
#define ZPR_VTSER_BOARD_H

#include "ser3615.h"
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

#endif
