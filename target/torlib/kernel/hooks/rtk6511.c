/* VT6511 channel interrupts on line 0: +0x28 pending bits (write 1 to acknowledge), +0x2C
 * enable bits; bit ch - 1 is channel ch, the cause number. */
#include "rtk_hook_internal.h"

/* Serves the channels that are both pending and enabled, in ascending order, and looks again after
   each pass for requests that came in meanwhile. Enable, disable and init change one channel's bit
   through disarm, which masks the channel and drops its old request. The 16 channels share both
   registers, so every change must leave the other bits alone. */
#define PENDING 0x28u
#define ENABLE 0x2Cu

/* Channel 5 gives 0x10. Anything outside 1 to 16 gives 0, which the callers use as their validity
   test. */
static uint32_t channel_bit(int k) { return k >= 1 && k <= 16 ? 1u << (k - 1) : 0; }

/* A pending bit of a channel that is not enabled is left out, so serve neither acknowledges nor
   dispatches it. */
static uint32_t requests(uint32_t base) {
  return sim_reg_read32(base + ENABLE) & sim_reg_read32(base + PENDING) & 0xFFFFu;
}

static void serve(int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  uint32_t base = RTK_HOOK_REG_WINDOW(slot);
  int s = rtk_hook_linked(position);
  /* A pending bit the board never lets go ends the handler after a bound of passes. */
  uint32_t l = requests(base);
  for (int pass = 0; l && pass < RTK_HOOK_PASSES; ++pass) {
    /* Acknowledged before the dispatch: a request that arrives while the tasks are handled sets
       its bit again and is found by the next read. Acknowledging afterwards would lose it. */
    sim_reg_write32(base + PENDING, l);
    for (int i = 1; i <= 16; ++i)
      if (l & (1u << (i - 1))) rtk_hook_dispatch(s, i, idle);
    l = requests(base);
  }
  rtk_hook_finish();
}

void rtk6511_chint_hook(int position) { serve(position, 0); }
void rtk6511_chint_idle_hook(int position) { serve(position, 1); }

/* The channel is masked before its request is cleared. Only this bit is written to PENDING,
   because a 1 elsewhere would acknowledge another channel. */
static void disarm(uint32_t base, uint32_t bit) {
  sim_reg_write32(base + ENABLE, sim_reg_read32(base + ENABLE) & ~bit);
  sim_reg_write32(base + PENDING, bit);
}

int rtk6511_chint_enable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (!rtk_hook_enable_begin(q) || !channel_bit(k)) return 0;
  uint32_t base = RTK_HOOK_REG_WINDOW(slot), bit = channel_bit(k);
  /* ENABLE is read, changed and written back; an interrupt changing it in between would have its
     change overwritten. */
  torlib_int_lock_t l = torlib_int_lock();
  disarm(base, bit);
  sim_reg_write32(base + ENABLE, sim_reg_read32(base + ENABLE) | bit);
  torlib_int_unlock(l);
  return 0;
}

int rtk6511_chint_disable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (rtk_hook_disable_begin(q) && channel_bit(k)) {
    torlib_int_lock_t l = torlib_int_lock();
    disarm(RTK_HOOK_REG_WINDOW(slot), channel_bit(k));
    torlib_int_unlock(l);
  }
  rtk_hook_disable_done(q);
  return 0;
}

int rtk6511_chint_init(int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) == 0 && channel_bit(k)) disarm(RTK_HOOK_REG_WINDOW(slot), channel_bit(k));
  return rtk_hook_init_done(s, k);
}

rtk_hook_package *rtk6511_chint_hook_package_get(rtk_hook_package *package) {
  return rtk_hook_fill(package, rtk6511_chint_hook, rtk6511_chint_idle_hook, rtk6511_chint_enable,
                       rtk6511_chint_disable, rtk6511_chint_init);
}
