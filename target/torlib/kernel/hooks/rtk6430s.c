/* VT6430s serial interface: the UART causes of channel n on line n (0-3), and the line's
 * default hook. */
#include "rtk_hook_internal.h"

static vtser_channel_struct *handle_of(unsigned slot, unsigned line) { return vtser_lookup_table[slot * 4 + line]; }

/* With a channel handle the interrupt goes on to the bus vector. Without one the line's own entry
   counts it: with reload 3, two calls return early and the third resets the counter and passes the
   task to the scheduler. Entries that are not local or have no task are ignored. */
void rtk6430s_torlib_int_hook(int position) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  if (handle_of(slot, line)) {
    rtk_torlib_int_hook(position);
    return;
  }
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[position];
  if (!(e->mode & RTK_MODE_LOCAL) || !e->task) return;
  if (--e->step_counter > 0) return;
  e->step_counter = e->reload;
  rtk_scheduler(e->task);
}

uint8_t rtk6430s_subint_2_mask(int cause) { return rtk_hook_subint_mask(cause); }
/* A null handle gives channel 0 only to avoid reading through it; the shared callback uses the
   handle just for causes other than VTSER_KIND_END. */
void rtk6430s_vtser_callback(vtser_channel_struct *handle, int cause) {
  rtk_hook_serial_callback(handle, cause, handle ? (int)handle->channel : 0);
}

/* Received bytes are read and dropped while the UART reports data (bounded: a receiver
 * stuck at "ready" must not hold the caller), then the receive FIFO is emptied. */
static void flush_receiver(vtser_channel_struct *h) {
  uint8_t byte;
  for (int i = 0; i < RTK_HOOK_POLLS && vt6430s_data_ready(h->base_address, h->channel + 1); ++i)
    vt6430_serial_receive(h, 1, &byte);
  vtfifo_clear(h->rx_fifo);
}

void rtk6430s_int_hook(int position) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) == 0) vt6430_ser_interrupt_handler((int)slot, (int)line);
}

static volatile uint32_t warned;

void rtk6430s_int_idle_hook(int position) {
  unsigned slot, line;
  if (rtk_hook_bus_line(position, &slot, &line) != 0) return;
  vtser_channel_struct *h = handle_of(slot, line);
  if (h) {
    flush_receiver(h);
    /* Waits, for a bounded number of reads, until one of the 0x09 bits shows; the FIFO is then
       cleared again for anything stored in the meantime. */
    for (int i = 0; i < RTK_HOOK_POLLS && !(vt6430s_read_iir(h->base_address, h->channel + 1) & 0x09u); ++i) {}
    vtfifo_clear(h->rx_fifo);
    h->pending_subint = 0;
  }
  rtk_hook_warn_once(&warned, "Serial interrupt on VT6430s is not yet supported in idle mode!");
}

int rtk6430s_int_enable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  /* rtk_hook_enable_begin must stay the first operand: it sets the enabled bit even when the cause
     turns out to be invalid. */
  if (!rtk_hook_enable_begin(q) || k < 0) return 0;
  vtser_channel_struct *h = handle_of(slot, line);
  if (!h) return 0;
  /* The cause stays off while old data and the pending state are cleared, so that enabling does
     not report what came before. */
  vtser_subint_disable(h, rtk_hook_subint_mask(k));
  if (k == VTSER_KIND_RECEIVE) flush_receiver(h);
  if (k == VTSER_KIND_TRANSMIT) {
    for (int i = 0; i < RTK_HOOK_POLLS && !vt6430s_transmitter_empty(h->base_address, h->channel + 1); ++i) {}
    for (int i = 0; i < RTK_HOOK_POLLS && vtfifo_in_count_get(h->tx_fifo); ++i) {}
  }
  h->pending_subint = 0;
  vtser_subint_enable(h, rtk_hook_subint_mask(k));
  return 0;
}

int rtk6430s_int_disable(int q, int s) {
  unsigned slot, line;
  int k = rtk_hook_cause(q, s, &slot, &line);
  /* The handle is looked up only for a valid cause, because slot and line may be unset when k is
     -1. */
  vtser_channel_struct *h = k >= 0 ? handle_of(slot, line) : NULL;
  if (rtk_hook_disable_begin(q) && h) vtser_subint_disable(h, rtk_hook_subint_mask(k));
  rtk_hook_disable_done(q);
  return 0;
}

int rtk6430s_int_init(int s, int k) {
  unsigned slot, line;
  if (rtk_hook_service_line(s, &slot, &line) != 0) return rtk_hook_init_done(s, k);
  vtser_channel_struct *h = handle_of(slot, line);
  /* An existing handle keeps its settings; only a missing one is created and configured. If
     creation fails the entry is still marked initialised, and enable later finds no handle and
     leaves the board alone. */
  if (!h) {
    h = vtser_init(RTK_HOOK_REG_WINDOW(slot), line, 64);
    if (h) vtser_config(h, 1, 9600, 8, 0, 0, 3, -1, 0);
  }
  if (h) {
    vtser_subint_handler_inst(h, rtk6430s_vtser_callback);
    vtser_subint_disable(h, rtk_hook_subint_mask(k));
    if (k == VTSER_KIND_RECEIVE) {
      flush_receiver(h);
      h->pending_subint = 0;
    }
  }
  return rtk_hook_init_done(s, k);
}

rtk_hook_package *rtk6430s_int_hook_package_get(rtk_hook_package *package) {
  return rtk_hook_fill(package, rtk6430s_int_hook, rtk6430s_int_idle_hook, rtk6430s_int_enable, rtk6430s_int_disable,
                       rtk6430s_int_init);
}
