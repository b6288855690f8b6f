/* The exception path's roles on the VT3615: its configuration section and exception
 * tables, the codes it leaves in __cfg_except_flag (the vectors' addresses: a fetch fault
 * is the instruction storage exception, apart from a data access) and the end of the
 * application. */
#ifndef ZPR_PPCEXC_BOARD_H
#define ZPR_PPCEXC_BOARD_H

#include <stdlib.h>

#include "vt3615.h"

#define PPC_EXCEPTIONS VT3615_EXCEPTIONS
/* The section and its board address (the host finds the dump there). */
#define PPC_CFG_ADDRESS ZPR_VT3615_CFG
#define PPC_CFG vt3615_cfg_section
#define PPC_STACK_INIT vt3615_stack_pointer_init
#define PPC_STACK_BOTTOM vt3615_stack_bottom
typedef struct zpr_vt3615_cfg ppc_exc_cfg;
typedef vt3615_exc_handler ppc_exc_table_entry;

/* Exception codes in __cfg_except_flag. */
#define PPC_EXC_DSI 0x300u
#define PPC_EXC_ISI 0x400u
#define PPC_EXC_EXTERNAL 0x500u /* an external interrupt without a handler */
#define PPC_EXC_ALIGNMENT 0x600u
#define PPC_EXC_PROGRAM 0x700u
#define PPC_EXC_FP 0x701u
#define PPC_EXC_SYSCALL 0xC00u
#define PPC_EXC_IABR 0x1300u

#define ppc_exc_exit(status) exit(status)

#endif
