/* The serial layer's roles on the VT3626 (each board type that differs has a header of
 * this name in its own include directory, found first): the on-board UART's driver and
 * its descriptor column, the interrupt lock, and the clock the drivers' waits count. */
#ifndef ZPR_VTSER_BOARD_H
#define ZPR_VTSER_BOARD_H

#include "init3626.h"
#include "int3626.h"
#include "ser3626.h"
#include "zpr_sim.h"

#define VTSER_ONBOARD_COLUMN 6

#define board_ser_init vt3626_ser_init
/* This driver takes the user handler where the others take the FIFO mode. */
#define board_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, mode) \
  vt3626_ser_config((h), (h)->user_handler, (baud), (data_bits), (stop_bits), (parity), (uart_trigger),      \
                    (user_trigger), (mode))
#define board_ser_transmit vt3626_ser_transmit
#define board_ser_fifo_reset vt3626_ser_fifo_reset
#define board_serial_register_read vt3626_serial_register_read
#define board_serial_io_ier_set vt3626_serial_io_ier_set

/* The time-stamp counter and its period (a board whose clocks are not set yet: 1 ns). */
#define board_ser_clock_ticks() sim_tsc_read()
#define board_ser_tick_seconds() (vt3626_cpu_prd > 0 ? vt3626_cpu_prd : 1e-9)

#endif
