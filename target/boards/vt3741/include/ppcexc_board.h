/* The exception path's roles on the VT3741: its configuration section and exception
 * tables, the exception numbers its entries hand over (the vector's number: 0x300 is 2,
 * 0x1300 is 14), its stack's limits and the unit's end. */
#ifndef ZPR_PPCEXC_BOARD_H
#define ZPR_PPCEXC_BOARD_H

#include "vt3741.h"

#define PPC_EXCEPTIONS VT3741_EXCEPTIONS
/* The section and its board address (the host finds the dump there). */
#define PPC_CFG_ADDRESS ZPR_VT3741_CFG
#define PPC_CFG vt3741_cfg_section
#define PPC_STACK_INIT vt3741_stack_pointer_init
#define PPC_STACK_BOTTOM vt3741_stack_bottom
typedef struct zpr_vt3741_cfg ppc_exc_cfg;
typedef vt3741_exc_handler ppc_exc_table_entry;

/* Exception numbers in __cfg_except_flag. */
#define PPC_EXC_DSI ((uint32_t)VT3741_EXC_DATA_STORAGE)
#define PPC_EXC_ISI ((uint32_t)VT3741_EXC_INSTRUCTION_STORAGE)
#define PPC_EXC_ALIGNMENT ((uint32_t)VT3741_EXC_ALIGNMENT)
#define PPC_EXC_PROGRAM ((uint32_t)VT3741_EXC_PROGRAM)
#define PPC_EXC_FP ((uint32_t)VT3741_EXC_PROGRAM) /* the kind is in __cfg_exc_summary */
#define PPC_EXC_SYSCALL ((uint32_t)VT3741_EXC_SYSCALL)
#define PPC_EXC_IABR ((uint32_t)VT3741_EXC_IABR)

#define ppc_exc_exit(status) vt3741_exit(status)

#endif
