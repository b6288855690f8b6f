/* The board header: the roles of the board operations that common code calls, bound to
 * the VT3626's functions when the image is built (each board type has a header of this
 * name in its own include directory). */
#ifndef ZPR_BOARD_H
#define ZPR_BOARD_H

#include "int3626.h"
#include "tmr3626.h"

#define board_set_interrupt_vector vt3626_set_interrupt_vector
#define board_get_interrupt_vector vt3626_get_interrupt_vector
#define board_default_int_handler default_int_handler
#define board_enable_hardware_int vt3626_enable_hardware_int
#define board_disable_hardware_int vt3626_disable_hardware_int
#define board_enable_hardware_int_bm vt3626_enable_hardware_int_bm
#define board_disable_hardware_int_bm vt3626_disable_hardware_int_bm
#define board_reset_interrupt_flag vt3626_reset_interrupt_flag
#define board_reset_interrupt_flag_bm vt3626_reset_interrupt_flag_bm
#define board_get_interrupt_flag vt3626_get_interrupt_flag
#define board_get_interrupt_flag_bm vt3626_get_interrupt_flag_bm
#define board_timerA_period_set vt3626_timerA_period_set
#define board_timerA_start vt3626_timerA_start
#define board_int_handler vt3626_int_handler
/* The board's debug word; bit 0 gives the information messages. */
extern volatile uint16_t vt3626_debug;
#define board_debug vt3626_debug

#endif
