/* VT6450 LIN board: its interrupts on line 0, decoded by the LIN layer. */
#include "rtk_hook_internal.h"

/* Serves the board for both hooks: it clears the interrupt, then dispatches one decoded cause
   after another until the decoder returns -1, and finally lets a waiting task run. Enable, disable
   and init turn the kernel's entry into a slot and cause with the shared helpers and then go
   through disarm, so a cause is switched off and the interrupt cleared before anything else
   happens to it. */
static void serve(int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  int s = rtk_hook_linked(position);
  vt6450_dpmem_interrupt_clear(RTK_HOOK_MEM_WINDOW(slot));
  /* Bounded: a board that never stops reporting must not hold the line's handler. */
  for (int i = 0, k; i < RTK_HOOK_POLLS && (k = vtlin_interrupt_decode((int)slot)) != -1; ++i)
    rtk_hook_dispatch(s, k, idle);
  rtk_hook_finish();
}

void rtk6450_int_hook(int position) { serve(position, 0); }
void rtk6450_int_idle_hook(int position) { serve(position, 1); }

static void disarm(unsigned slot, int k) {
  vtlin_interrupt_disable((int)slot, k);
  vt6450_dpmem_interrupt_clear(RTK_HOOK_MEM_WINDOW(slot));
}

int rtk6450_int_enable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (rtk_hook_enable_begin(q) && k >= 0) {
    /* Disarming first means the cause is enabled from a cleared state. */
    disarm(slot, k);
    vtlin_interrupt_enable((int)slot, k);
  }
  return 0;
}

int rtk6450_int_disable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (rtk_hook_disable_begin(q) && k >= 0) disarm(slot, k);
  rtk_hook_disable_done(q);
  return 0;
}

int rtk6450_int_init(int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) == 0) disarm(slot, k);
  return rtk_hook_init_done(s, k);
}

rtk_hook_package *rtk6450_int_hook_package_get(rtk_hook_package *package) {
  return rtk_hook_fill(package, rtk6450_int_hook, rtk6450_int_idle_hook, rtk6450_int_enable, rtk6450_int_disable,
                       rtk6450_int_init);
}
