/* The board header of the VT3615: the roles common code calls, bound to this board's
 * operations when the image is built. */
#ifndef ZPR_VT3615_BOARD_H
#define ZPR_VT3615_BOARD_H

#include "vt3615.h"
#include "vt3615_lock.h"

#define board_get_interrupt_status vt3615_get_interrupt_status
#define board_set_interrupt_status vt3615_set_interrupt_status
#define board_enable_hardware_int vt3615_enable_hardware_int
#define board_disable_hardware_int vt3615_disable_hardware_int
#define board_set_interrupt_vector vt3615_set_interrupt_vector
#define board_reset_interrupt_flag vt3615_reset_interrupt_flag
#define board_reset_interrupt_flag_bm vt3615_reset_interrupt_flag_bm
#define board_get_interrupt_vector vt3615_get_interrupt_vector
#define board_default_int_handler vt3615_default_int_handler
#define board_enable_hardware_int_bm vt3615_enable_hardware_int_bm
#define board_disable_hardware_int_bm vt3615_disable_hardware_int_bm
#define board_get_interrupt_flag vt3615_get_interrupt_flag
#define board_get_interrupt_flag_bm vt3615_get_interrupt_flag_bm
#define board_timebase_fltread vt3615_timebase_fltread
#define board_timerA_period_set vt3615_timerA_period_set
#define board_timerA_start vt3615_timerA_start
#define board_cfg_section vt3615_cfg_section
#define board_int_lock vt3615_int_lock
#define board_int_unlock vt3615_int_unlock
#define board_int_handler vt3615_int_handler
#define board_slave_fw_image vt3615_slave_fw_image
/* The board's debug word; bit 0 gives the information messages. */
extern uint32_t vt3615_debug;
#define board_debug vt3615_debug

#endif
