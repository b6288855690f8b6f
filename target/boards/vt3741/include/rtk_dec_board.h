/* The decrementer service's roles on the VT3741: kernel service 2, the unit's lock and
 * its decrementer line (the enable flag the decrementer entry reads), its event log with
 * line 0 as the source. The unit has no link ports: a binding's forwarding bits name
 * nothing. */
#ifndef ZPR_RTK_DEC_BOARD_H
#define ZPR_RTK_DEC_BOARD_H

#include "rtk3741.h"
#include "vt3741.h"

#define RTK_SERVICE_DEC 2
#define RTK_DEC_PORTS 0

typedef uint32_t rtk_dec_lock_t;
#define rtk_dec_lock vt3741_lock
#define rtk_dec_unlock vt3741_unlock
#define rtk_dec_line_enable() ((void)vt3741_enable_hardware_int(0))
#define rtk_dec_line_disable() vt3741_disable_hardware_int(0)
#define rtk_dec_line_acknowledge() vt3741_reset_interrupt_flag(0)
#define rtk_dec_period_set vt3741_decrementer_period_set
#define rtk_dec_forward(port, number) ((void)(port), (void)(number))
#define rtk_dec_event(code) rtk3741_elog_write(code, 0, 0, 0)
/* The unit's vector handlers take nothing: the handlers themselves go into the table. */
#define RTK_DEC_VECTOR(name, handler) static const vt3741_int_handler name = handler;
#define rtk_dec_set_vector(handler) vt3741_set_interrupt_vector(0, handler, 1)

#endif
