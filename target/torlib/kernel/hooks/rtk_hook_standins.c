/* Stand-ins for the I/O board driver functions that the hook packages call and whose
 * drivers are not part of the library yet. Each answers what a board without that driver
 * gives: no causes, no receivers, no handle. The driver that brings a function deletes its
 * stand-in here; this file is the only place that has to change. */
#include "rtk_hook_drivers.h"
#include "zpr_sim.h"

/* ---- CAN boards ------------------------------------------------------------------------------ */

vtsint_receiver_struct *vt6222_can_sint_master_receiver[16];
vtsint_receiver_struct *vt6230_can_sint_master_receiver[16];
vtsint_receiver_struct *vt6231_can_sint_master_receiver[16];
/* Weak: an image that links the VT6442 driver (zpr_torlib_vt6442) gets its own. */
__attribute__((weak)) vtsint_receiver_struct *vt6442_sint_master_receiver[16];
__attribute__((weak)) void vt6442_can_bufferwarn_handler(int slot) { (void)slot; }

/* ---- VT6420 / VT6421 -------------------------------------------------------------------------- */

vtsint_wb_receiver_struct *vt6420_subint_receiver[128];
vtsint_receiver_struct *vt6420_subint_bb_receiver[128];
vtsint_wb_receiver_struct *vt6421_subint_receiver[32];
vtsint_receiver_struct *vt6421_subint_bb_receiver[32];

/* ---- LIN board --------------------------------------------------------------------------------- */

/* Weak: an image that links the LIN layer (zpr_torlib_lin) or the VT6450 driver gets theirs. */
__attribute__((weak)) int vtlin_interrupt_decode(int slot) {
  (void)slot;
  return -1;
}
__attribute__((weak)) int vtlin_interrupt_enable(int slot, int number) {
  (void)slot;
  (void)number;
  return 120; /* no board */
}
__attribute__((weak)) int vtlin_interrupt_disable(int slot, int number) {
  (void)slot;
  (void)number;
  return 120;
}
__attribute__((weak)) void vt6450_dpmem_interrupt_clear(uint32_t base) { (void)sim_reg_read32(base + 32766u * 4u); }
