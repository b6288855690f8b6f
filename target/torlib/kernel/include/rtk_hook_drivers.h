/* What the hook packages call in the I/O board drivers. Drivers that are not built yet
 * have their stand-ins in hooks/rtk_hook_standins.c: a driver that brings the real
 * function deletes its stand-in there (and may move the declaration to its own header).
 * The serial boards' drivers are in target/torlib/io (vtser_drivers.h, vt6430s.h). */
#ifndef ZPR_RTK_HOOK_DRIVERS_H
#define ZPR_RTK_HOOK_DRIVERS_H

#include <stdint.h>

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

/* VT6204 interrupt kinds on the board's memory window; channels 1-16. */
#define VT6204_KIND(kind)                                           \
  uint32_t vt6204_##kind##_int_pending(uint32_t base);              \
  void vt6204_##kind##_int_ack(uint32_t base, uint32_t channel);    \
  void vt6204_##kind##_int_enable(uint32_t base, uint32_t channel); \
  void vt6204_##kind##_int_disable(uint32_t base, uint32_t channel);
VT6204_KIND(burst_start)
VT6204_KIND(data_ready)
VT6204_KIND(data_lost)
VT6204_KIND(conv_trigger_ovfl)
#undef VT6204_KIND

/* Length counters. A VT6402 channel record (slot x 8 + channel - 1) and a VT6501 slot
 * record, as far as the hooks and the length readers use them. */
typedef struct vt6402_channel_record {
  int32_t length;    /* written by the hook */
  int32_t threshold; /* 0: none */
  uint32_t reserved[4];
  int32_t offset; /* software offset of the counter (byte 0x18) */
} vt6402_channel_record;
typedef struct vt6501_slot_record {
  int32_t length[16];
  uint32_t reserved[96];
  int32_t offset[16]; /* words 112 + channel */
} vt6501_slot_record;
extern vt6402_channel_record *vt6402_pp[128];
extern vt6501_slot_record *vt6501_pp[16];
int32_t vt6402_length_sread(uint32_t base, uint32_t channel); /* channel 0-7 */
int32_t vt6501_length_read(uint32_t base, uint32_t channel);  /* channel 0-15 */

/* LIN board. */
int vtlin_interrupt_decode(int slot); /* next number, -1 none */
int vtlin_interrupt_enable(int slot, int number);
int vtlin_interrupt_disable(int slot, int number);
void vt6450_dpmem_interrupt_clear(uint32_t base);

#ifdef __cplusplus
}
#endif
#endif
