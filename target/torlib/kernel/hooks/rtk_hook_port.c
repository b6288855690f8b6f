/* Serial members: the cause callback the UART drivers call, and the single serial port of
 * the VT6222, VT6230 and VT6231 boards on line 7 (the VT6430s has its own file). */
#include "rtk_hook_internal.h"

void rtk_hook_serial_callback(vtser_channel_struct *handle, int cause, int channel) {
  torlib_int_lock_t l = torlib_int_lock();
  if (cause == VTSER_KIND_END) {
    rtk_hook_finish();
  } else if (handle) {
    int sub = rtk_get_subentry(RTK_SERVICE_XPB, handle->base_address, channel);
    int position = rtk_get_mapping_pos(RTK_SERVICE_XPB, sub);
    rtk_hook_dispatch(position >= 0 ? rtk_hook_linked(position) : 0, cause, 0);
  }
  torlib_int_unlock(l);
}

static vtser_channel_struct *port_handle(unsigned slot) { return vtser_lookup_table[slot * 4]; }

/* Serves every pending UART cause, then clears the pending state; bounded, since a UART
 * that keeps reporting would hold the line's handler forever. */
static void drain(const rtk_hook_port *m, vtser_channel_struct *h) {
  uint32_t code = 1;
  for (int i = 0; i < RTK_HOOK_POLLS; ++i) {
    code = 1;
    m->subint_get(h, &code);
    if (code == 1) break;
  }
  m->subint_clear(h);
}

void rtk_hook_port_serve(const rtk_hook_port *m, int position, int idle) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  if (!idle) {
    m->handler((int)slot);
    return;
  }
  vtser_channel_struct *h = port_handle(slot);
  if (h) drain(m, h);
  rtk_hook_warn_once(m->warned_period, m->warning);
}

int rtk_hook_port_enable(const rtk_hook_port *m, int q, int s) {
  (void)m;
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  if (!rtk_hook_enable_begin(q) || k < 0) return 0;
  vtser_channel_struct *h = port_handle(slot);
  if (h) vtser_subint_enable(h, rtk_hook_subint_mask(k));
  return 0;
}

int rtk_hook_port_disable(const rtk_hook_port *m, int q, int s) {
  (void)m;
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  vtser_channel_struct *h = k >= 0 ? port_handle(slot) : NULL;
  if (rtk_hook_disable_begin(q) && h) vtser_subint_disable(h, rtk_hook_subint_mask(k));
  rtk_hook_disable_done(q);
  return 0;
}

int rtk_hook_port_init(const rtk_hook_port *m, int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) != 0) return rtk_hook_init_done(s, k);
  vtser_channel_struct *h = port_handle(slot);
  if (!h) {
    h = vtser_init(RTK_HOOK_MEM_WINDOW(slot), 0, 64);
    if (h) vtser_config(h, 1, 9600, 8, 0, 0, 3, -1, 0);
  }
  if (h) {
    vtser_subint_handler_inst(h, m->callback);
    vtser_subint_disable(h, rtk_hook_subint_mask(k));
    drain(m, h);
  }
  return rtk_hook_init_done(s, k);
}
