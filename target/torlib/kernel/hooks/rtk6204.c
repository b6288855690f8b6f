/* VT6204 ADC board: one member per interrupt kind on lines 0-3 (burst start, data ready,
 * data lost, conversion trigger overflow); cause c - 1 for channel c. Enable and disable
 * run their register sequences under the interrupt lock. */
#include "rtk_hook_internal.h"

typedef struct kind {
  uint32_t (*pending)(uint32_t base);
  void (*ack)(uint32_t base, uint32_t channel);
  void (*enable)(uint32_t base, uint32_t channel);
  void (*disable)(uint32_t base, uint32_t channel);
} kind;

static void serve(const kind *m, int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  uint32_t base = RTK_HOOK_MEM_WINDOW(slot);
  int s = rtk_hook_linked(position);
  /* A channel that stays pending after its acknowledge ends the pass after a bound. */
  for (int i = 0; i < RTK_HOOK_POLLS; ++i) {
    uint32_t c = m->pending(base);
    if (c == 0) break;
    m->ack(base, c);
    if (c <= 16) rtk_hook_dispatch(s, (int)c - 1, idle);
  }
  rtk_hook_finish();
}

static int enable(const kind *m, int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (rtk_hook_enable_begin(q) && k >= 0) {
    uint32_t base = RTK_HOOK_MEM_WINDOW(slot), ch = (uint32_t)k + 1;
    torlib_int_lock_t l = torlib_int_lock();
    m->disable(base, ch);
    m->ack(base, ch);
    m->enable(base, ch);
    torlib_int_unlock(l);
  }
  return 0;
}

static int disable(const kind *m, int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (rtk_hook_disable_begin(q) && k >= 0) {
    uint32_t base = RTK_HOOK_MEM_WINDOW(slot), ch = (uint32_t)k + 1;
    torlib_int_lock_t l = torlib_int_lock();
    m->disable(base, ch);
    m->ack(base, ch);
    torlib_int_unlock(l);
  }
  rtk_hook_disable_done(q);
  return 0;
}

static int init(const kind *m, int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) == 0) {
    uint32_t base = RTK_HOOK_MEM_WINDOW(slot);
    m->disable(base, (uint32_t)k + 1);
    m->ack(base, (uint32_t)k + 1);
  }
  return rtk_hook_init_done(s, k);
}

#define KIND(name)                                                                                            \
  static const kind name = {vt6204_##name##_int_pending, vt6204_##name##_int_ack, vt6204_##name##_int_enable, \
                            vt6204_##name##_int_disable};                                                     \
  RTK_HOOK_MEMBER(rtk6204_##name##_int, name, serve, enable, disable, init)
KIND(burst_start)
KIND(data_ready)
KIND(data_lost)
KIND(conv_trigger_ovfl)
