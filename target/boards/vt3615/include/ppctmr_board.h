/* The time base's and decrementer's names on the VT3615 (tmr3615.c), and the clocks of its
 * controller's timers, set with the decrementer's (tmr3615_ab.c). */
#ifndef ZPR_PPCTMR_BOARD_H
#define ZPR_PPCTMR_BOARD_H

#include "vt3615.h"

#define ppctmr_cfg vt3615_cfg_section
typedef int32_t ppctmr_dec_word;

#define ppctmr_bus_clck vt3615_bus_clck
#define ppctmr_decr_frq vt3615_decr_frq
#define ppctmr_decr_prd vt3615_decr_prd
#define ppctmr_dec_period_reg vt3615_dec_period_reg
#define ppctmr_clocks_init vt3615_clocks_init
#define ppctmr_timebase_low_read vt3615_timebase_low_read
#define ppctmr_timebase_read vt3615_timebase_read
#define ppctmr_timebase_fltread vt3615_timebase_fltread
#define ppctmr_decrementer_set vt3615_decrementer_set
#define ppctmr_decrementer_period_set vt3615_decrementer_period_set
#define ppctmr_decrementer_read vt3615_decrementer_read
#define ppctmr_decrementer_reload vt3615_decrementer_reload

void vt3615_timer_clocks_init(void);
#define ppctmr_board_clocks_init vt3615_timer_clocks_init

#endif
