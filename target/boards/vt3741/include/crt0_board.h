/* The start-up's roles on the VT3741 (the VT3615's crt0.c): progress codes in comm_flag and
 * a trace of 24, exception modes 0, a 64 KiB stack at the top of local RAM whose words go
 * through the data cache, the unit's fixed keyword and its breakpoint record, and the unit's
 * own steps (vt3741_startup.c). */
#ifndef ZPR_CRT0_BOARD_H
#define ZPR_CRT0_BOARD_H

#include "ppcexc.h"
#include "vt3741.h"

#define CRT0_BOOT_CODE (vt3741_cfg_section->comm_flag)
#define CRT0_BOOT_TRACE_LEN 24u
#define crt0_boot_trace vt3741_boot_trace
#define crt0_boot_trace_count vt3741_boot_trace_count
#define crt0_boot_state vt3741_boot_progress
#define CRT0_EXC_MODES {0}

#define CRT0_STACK_SIZE ZPR_VT3741_STACK_SIZE
#define CRT0_STACK_FILL ZPR_VT3741_STACK_FILL
#define crt0_stack_word_filled vt3741_data_cache_block_flush

#define crt0_keyword vt3741_keyword
#define crt0_keyword_check vt3741_keyword_check
#define CRT0_KEYWORD_CONSUMED ZPR_VT3741_KEYWORD_CONSUMED
/* The unit keeps the armed value for its exception path. */
extern volatile uint32_t vt3741_iabr;
#define crt0_iabr_set(value) ((void)ppc_iabr_set(vt3741_iabr = (value)))

#define crt0_clocks_init vt3741_clocks_init
#define crt0_interrupt_entry vt3741_interrupt_entry
/* Progress codes 14 to 22, the layout and the memory checks: 0 (a unit that fails a check
 * halts there). */
int vt3741_board_start(void);
#define crt0_board_start vt3741_board_start
#define crt0_board_main_returned() ((void)0)

/* A progress code into the section and the trace. */
void vt3741_boot_progress(uint32_t code);
/* The common steps the board's own call (crt0.c). */
void crt0_exc_tables_init(void);
void crt0_stack_fill(void);
int crt0_heaps_take_over(void);

#endif
