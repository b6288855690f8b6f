/* What the hook packages call in the I/O board drivers. Drivers that are not built yet
 * have their stand-ins in hooks/rtk_hook_standins.c: a driver that brings the real
 * function deletes its stand-in there (and may move the declaration to its own header).
 * The serial boards' drivers are in target/torlib/io (vtser_drivers.h, vt6430s.h). */
#ifndef ZPR_RTK_HOOK_DRIVERS_H
#define ZPR_RTK_HOOK_DRIVERS_H

#include <stdint.h>

#include "vt6204.h"
#include "vt6402.h"
#include "vt6430s.h"
#include "vtser.h"
#include "vtser_drivers.h"
#include "vtsint.h"
#include "vtsint_wb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* CAN slave processors: toggle-bit receivers per slot and their buffer warnings. */
extern vtsint_receiver_struct *vt6222_can_sint_master_receiver[16];
extern vtsint_receiver_struct *vt6230_can_sint_master_receiver[16];
extern vtsint_receiver_struct *vt6231_can_sint_master_receiver[16];
extern vtsint_receiver_struct *vt6442_sint_master_receiver[16];
void vt6222_can_bufferwarn_handler(int slot);
void vt6230_can_bufferwarn_handler(int slot);
void vt6231_can_bufferwarn_handler(int slot);
void vt6442_can_bufferwarn_handler(int slot);

/* VT6420 (index slot + 16 x line) and VT6421 (slot, slot + 16 for line 4) receivers. */
extern vtsint_wb_receiver_struct *vt6420_subint_receiver[128];
extern vtsint_receiver_struct *vt6420_subint_bb_receiver[128];
extern vtsint_wb_receiver_struct *vt6421_subint_receiver[32];
extern vtsint_receiver_struct *vt6421_subint_bb_receiver[32];

/* LIN board. */
int vtlin_interrupt_decode(int slot); /* next number, -1 none */
int vtlin_interrupt_enable(int slot, int number);
int vtlin_interrupt_disable(int slot, int number);
void vt6450_dpmem_interrupt_clear(uint32_t base);

#ifdef __cplusplus
}
#endif
#endif
