/* The decrementer service's roles on the VT3615: kernel service 3, the board's lock and
 * decrementer line, and forwarding over its four link ports. */
#ifndef ZPR_RTK_DEC_BOARD_H
#define ZPR_RTK_DEC_BOARD_H

#include "vt3615.h"
#include "vtelog.h"
#include "vt3615_lock.h"
#include "vtvl3615.h"

#define RTK_SERVICE_DEC 3
#define RTK_DEC_PORTS 4

typedef vt3615_int_lock_t rtk_dec_lock_t;
#define rtk_dec_lock vt3615_int_lock
#define rtk_dec_unlock vt3615_int_unlock
#define rtk_dec_line_enable() vt3615_enable_hardware_int(VT3615_LINE_DEC)
#define rtk_dec_line_disable() vt3615_disable_hardware_int(VT3615_LINE_DEC)
#define rtk_dec_line_acknowledge() vt3615_reset_interrupt_flag(VT3615_LINE_DEC)
#define rtk_dec_period_set vt3615_decrementer_period_set
#define rtk_dec_forward vt3615_ipi_interrupt
#define rtk_dec_event(code) elog_event(code, 0, 0)
/* The board's vector handlers take the line's argument. */
#define RTK_DEC_VECTOR(name, handler) \
  static void name(unsigned argument) { \
    (void)argument;                     \
    handler();                          \
  }
#define rtk_dec_set_vector(handler) vt3615_set_interrupt_vector(0, handler, 1)

#endif
