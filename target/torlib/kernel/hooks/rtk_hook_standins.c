/* Stand-ins for the I/O board driver functions that the hook packages call and whose
 * drivers are not part of the library yet. Each answers what a board without that driver
 * gives: no causes, no receivers, no handle. The driver that brings a function deletes its
 * stand-in here; this file is the only place that has to change. The VT6204 kinds and the
 * two length readers are plain register helpers and already behave as the real ones. */
#include "rtk_hook_drivers.h"
#include "zpr_sim.h"

/* ---- CAN boards ------------------------------------------------------------------------------ */

vtsint_receiver_struct *vt6222_can_sint_master_receiver[16];
vtsint_receiver_struct *vt6230_can_sint_master_receiver[16];
vtsint_receiver_struct *vt6231_can_sint_master_receiver[16];
vtsint_receiver_struct *vt6442_sint_master_receiver[16];
void vt6222_can_bufferwarn_handler(int slot) { (void)slot; }
void vt6230_can_bufferwarn_handler(int slot) { (void)slot; }
void vt6231_can_bufferwarn_handler(int slot) { (void)slot; }
void vt6442_can_bufferwarn_handler(int slot) { (void)slot; }

/* ---- VT6420 / VT6421 -------------------------------------------------------------------------- */

vtsint_wb_receiver_struct *vt6420_subint_receiver[128];
vtsint_receiver_struct *vt6420_subint_bb_receiver[128];
vtsint_wb_receiver_struct *vt6421_subint_receiver[32];
vtsint_receiver_struct *vt6421_subint_bb_receiver[32];

/* ---- VT6204 interrupt kinds: enable register, status register (bits 27-31 pending) ---------- */

static void set_bit(uint32_t reg, uint32_t channel, int on) {
  uint32_t bit = 1u << ((channel - 1) & 15);
  uint32_t v = sim_reg_read32(reg);
  sim_reg_write32(reg, on ? v | bit : v & ~bit);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

#define VT6204_KIND(kind, enable_reg)                                                                            \
  uint32_t vt6204_##kind##_int_pending(uint32_t base) { return sim_reg_read32(base + (enable_reg) + 4) >> 27; }  \
  void vt6204_##kind##_int_ack(uint32_t base, uint32_t channel) {                                                \
    sim_reg_write32(base + (enable_reg) + 4, 1u << ((channel - 1) & 15));                                        \
  }                                                                                                              \
  void vt6204_##kind##_int_enable(uint32_t base, uint32_t channel) { set_bit(base + (enable_reg), channel, 1); } \
  void vt6204_##kind##_int_disable(uint32_t base, uint32_t channel) { set_bit(base + (enable_reg), channel, 0); }
VT6204_KIND(burst_start, 0x404u)
VT6204_KIND(data_ready, 0x414u)
VT6204_KIND(data_lost, 0x424u)
VT6204_KIND(conv_trigger_ovfl, 0x434u)
#undef VT6204_KIND

/* ---- length counters (records come from the boards' drivers) -------------------------------- */

vt6402_channel_record *vt6402_pp[128];
vt6501_slot_record *vt6501_pp[16];

static unsigned slot_of(uint32_t base) { return (base >> 6) & 15u; }

static int32_t clamp(int32_t v) { return v > 511 ? 511 : v; }

int32_t vt6402_length_sread(uint32_t base, uint32_t channel) {
  const vt6402_channel_record *r = vt6402_pp[slot_of(base) * 8 + (channel & 7)];
  return clamp((int32_t)(sim_reg_read32(base + 0x08) & 0x1FFu) + (r ? r->offset : 0));
}

int32_t vt6501_length_read(uint32_t base, uint32_t channel) {
  const vt6501_slot_record *r = vt6501_pp[slot_of(base)];
  return clamp((int32_t)(sim_reg_read32(base + 0x34) & 0x1FFu) + (r ? r->offset[channel & 15] : 0));
}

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
