/* The start-up's roles on the VT3615 (crt0.c): boot states in __cfg_bs_boot_state and a
 * trace of 16, exception modes 5, a 512 KiB stack below the host memory, the keyword from
 * the board's setting, and the board's own steps (crt0_3615.c). */
#ifndef ZPR_CRT0_BOARD_H
#define ZPR_CRT0_BOARD_H

#include "ppcexc.h"

#include "vt3615.h"

#define CRT0_BOOT_CODE (vt3615_cfg_section->bs_boot_state)
#define CRT0_BOOT_TRACE_LEN 16u
#define crt0_boot_trace vt3615_boot_trace
#define crt0_boot_trace_count vt3615_boot_trace_count
#define crt0_boot_state vt3615_boot_state
#define CRT0_EXC_MODES {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}

#define CRT0_STACK_SIZE 0x80000u
#define CRT0_STACK_FILL ZPR_VT3615_STACK_FILL
#define crt0_stack_word_filled(address) ((void)(address))

#define crt0_keyword vt3615_keyword
#define crt0_keyword_check vt3615_keyword_check
#define CRT0_KEYWORD_CONSUMED ZPR_VT3615_KEYWORD_CONSUMED
#define crt0_iabr_set ppc_iabr_set

#define crt0_clocks_init vt3615_clocks_init
#define crt0_interrupt_entry vt3615_interrupt_entry
/* Boot states 33 to 40 and the layout: 0, or 1 with the reason in the log. */
int vt3615_board_start(void);
#define crt0_board_start vt3615_board_start
#define crt0_board_main_returned() vt3615_boot_state(ZPR_VT3615_BS_EXIT)

/* The common steps the board's own call (crt0.c). */
void crt0_exc_tables_init(void);
void crt0_stack_fill(void);
int crt0_heaps_take_over(void);

#endif
