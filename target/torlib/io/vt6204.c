/* VT6204 interrupt kinds. Enable and disable are read-modify-writes of a register the
 * hooks also change from the bus interrupt, so they run under the interrupt lock. */
#include "vt6204.h"

#include "int3626.h"
#include "zpr_sim.h"

/* Switches, acknowledges and reads the interrupts of sixteen channels, numbered from 1, for four
   interrupt kinds. The macro turns a kind and its enable register into five public functions and
   derives the status register from the enable offset. Enable and disable share one locked bit
   change, while acknowledge and the reads go straight to the status register. A channel outside 1
   to 16 is ignored without an error. */
static int valid(uint32_t channel) { return channel >= 1 && channel <= 16; }

static void change(uint32_t reg, uint32_t channel, int on) {
  if (!valid(channel)) return;
  uint32_t bit = 1u << (channel - 1);
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t v = sim_reg_read32(reg);
  sim_reg_write32(reg, on ? v | bit : v & ~bit);
  /* The fence keeps the register write ahead of the lock release. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  torlib_int_unlock(l);
}

/* Writes one bit without reading the old value, so it needs no lock: channel 3 writes 4. */
static void ack(uint32_t reg, uint32_t channel) {
  if (valid(channel)) sim_reg_write32(reg, 1u << (channel - 1));
}

static void read_status(uint32_t reg, uint32_t *value) {
  if (value) *value = sim_reg_read32(reg) & 0xFFFFu;
}

/* Pending returns bits 27 to 31, a number from 0 to 31; int_read hands out the low 16 bits. */
#define VT6204_KIND(kind, enable_reg)                                                                                  \
  void vt6204_##kind##_int_enable(uint32_t base, uint32_t channel) { change(base + (enable_reg), channel, 1); }        \
  void vt6204_##kind##_int_disable(uint32_t base, uint32_t channel) { change(base + (enable_reg), channel, 0); }       \
  void vt6204_##kind##_int_ack(uint32_t base, uint32_t channel) { ack(base + VT6204_STATUS_OF(enable_reg), channel); } \
  uint32_t vt6204_##kind##_int_pending(uint32_t base) {                                                                \
    return sim_reg_read32(base + VT6204_STATUS_OF(enable_reg)) >> 27;                                                  \
  }                                                                                                                    \
  void vt6204_##kind##_int_read(uint32_t base, uint32_t *value) {                                                      \
    read_status(base + VT6204_STATUS_OF(enable_reg), value);                                                           \
  }
VT6204_KIND(burst_start, VT6204_BURST_START_ENABLE)
VT6204_KIND(data_ready, VT6204_DATA_READY_ENABLE)
VT6204_KIND(data_lost, VT6204_DATA_LOST_ENABLE)
VT6204_KIND(conv_trigger_ovfl, VT6204_CONV_TRIGGER_OVFL_ENABLE)
#undef VT6204_KIND
