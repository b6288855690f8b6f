/* The time base's and decrementer's names on the VT3741 (the VT3615's tmr3615.c); the
 * unit's board timer takes its clock when it is set up (vt3741_tmr.c). */
#ifndef ZPR_PPCTMR_BOARD_H
#define ZPR_PPCTMR_BOARD_H

#include "vt3741.h"

#define ppctmr_cfg vt3741_cfg_section
typedef uint32_t ppctmr_dec_word;

#define ppctmr_bus_clck vt3741_bus_clck
#define ppctmr_decr_frq vt3741_decr_frq
#define ppctmr_decr_prd vt3741_decr_prd
#define ppctmr_dec_period_reg vt3741_dec_period_reg
#define ppctmr_clocks_init vt3741_clocks_init
#define ppctmr_timebase_low_read vt3741_timebase_low_read
#define ppctmr_timebase_read vt3741_timebase_read
#define ppctmr_timebase_fltread vt3741_timebase_fltread
#define ppctmr_decrementer_set vt3741_decrementer_set
#define ppctmr_decrementer_period_set vt3741_decrementer_period_set
#define ppctmr_decrementer_read vt3741_decrementer_read
/* The reload of the unit's decrementer entry. */
void vt3741_decrementer_reload(void);
#define ppctmr_decrementer_reload vt3741_decrementer_reload

#define ppctmr_board_clocks_init() ((void)0)

#endif
