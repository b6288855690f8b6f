/* Members on sub-interrupt receivers: the CAN slave processors (toggle-bit receivers with
 * a buffer-warning cause) and the VT6420/VT6421 boards (word-based or toggle-bit). Without
 * a receiver the board is left alone. */
#include "rtk_hook_internal.h"

/* Runs the members that sit on a sub-interrupt receiver, choosing the word-based or toggle-bit
   driver call from the descriptor in these small wrappers. The hook acknowledges the receiver,
   decodes causes until -1 and dispatches them before the scheduler gets its turn. Enable, disable
   and init find the receiver through the descriptor and skip the board when it is null, but still
   update the entry's flags. */
static void acknowledge(const rtk_hook_rx *m, void *r) {
  if (m->word_based) vtsint_wb_acknowledge(r);
  else vtsint_acknowledge(r);
}
static int decode(const rtk_hook_rx *m, void *r) { return m->word_based ? vtsint_wb_decode(r) : vtsint_decode(r); }
static void disable(const rtk_hook_rx *m, void *r, int k) {
  if (m->word_based) vtsint_wb_subint_disable(r, (uint32_t)k);
  else vtsint_subint_disable(r, (uint32_t)k);
}
static void reset(const rtk_hook_rx *m, void *r, int k) {
  if (m->word_based) vtsint_wb_subint_reset(r, (uint32_t)k);
  else vtsint_subint_reset(r, (uint32_t)k);
}
static void enable(const rtk_hook_rx *m, void *r, int k) {
  if (m->word_based) vtsint_wb_subint_enable(r, (uint32_t)k);
  else vtsint_subint_enable(r, (uint32_t)k);
}

void rtk_hook_rx_serve(const rtk_hook_rx *m, int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  void *r = m->receiver(slot, line);
  if (!r) return;
  int s = rtk_hook_linked(position);
  acknowledge(m, r);
  for (int c; (c = decode(m, r)) != -1;) {
    /* With warn_cause -1 this never matches, because -1 has already ended the loop; such a
       descriptor may therefore leave warn null. */
    if (c == m->warn_cause) m->warn((int)slot);
    else rtk_hook_dispatch(s, c, idle);
  }
  rtk_hook_finish();
}

static void *receiver_of(const rtk_hook_rx *m, int s) {
  unsigned slot, line;
  return rtk_hook_service_line(s, &slot, &line) == 0 ? m->receiver(slot, line) : NULL;
}

int rtk_hook_rx_enable(const rtk_hook_rx *m, int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (!rtk_hook_enable_begin(q) || k < 0) return 0;
  void *r = m->receiver(slot, line);
  if (!r) return 0;
  /* The cause is switched off and reset before it is enabled, so it starts without an old request. */
  disable(m, r, k);
  reset(m, r, k);
  enable(m, r, k);
  return 0;
}

int rtk_hook_rx_disable(const rtk_hook_rx *m, int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  /* A cause of -1 may leave slot and line unset, so the receiver is not looked up then. */
  void *r = k >= 0 ? m->receiver(slot, line) : NULL;
  if (rtk_hook_disable_begin(q) && r) {
    disable(m, r, k);
    reset(m, r, k);
  }
  rtk_hook_disable_done(q);
  return 0;
}

/* Leaves the cause off and reset until enable is called; the entry is marked initialised even
   without a receiver. */
int rtk_hook_rx_init(const rtk_hook_rx *m, int s, int k) {
  void *r = receiver_of(m, s);
  if (r) {
    disable(m, r, k);
    reset(m, r, k);
  }
  return rtk_hook_init_done(s, k);
}
