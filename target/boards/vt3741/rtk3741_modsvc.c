/* VT3741 handler installation, software triggers and the CAN module's serial services. */
#include "rtk3741_modsvc.h"

#include "vt3741.h"
#include "vt3741_modaddr.h"

/* Ties kernel services to the hardware handlers behind them: the service number's range decides
   how a handler is installed, and a CAN module's two serial channels appear as one service with
   four entries per channel. Serial callbacks turn a channel and sub-interrupt into a mapping entry
   and run its hook or release its task, while enable, disable and init go from the entry back to
   channel and bit. Software triggers enter at the same mapping entries. */
static rtk_handler_descriptor_struct *svc(int s) { return &rtk_handler_descriptor_table[s]; }
static rtk_task_mapping_struct *entry(int m) { return &rtk_task_mapping_table[m]; }

/* A line without a descriptor gives slot 0, so the result alone does not show that the lookup
   failed. */
static unsigned slot_of_service(int s) {
  const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)svc(s)->vector);
  return d ? d->slot & 0xFu : 0;
}

/* ---- serial channel services ------------------------------------------------------------ */

void rtk3741_uart_subentry(int e, unsigned *channel, unsigned *bit) {
  *channel = e >= 4 ? 1u : 0u;
  *bit = (unsigned)(e >= 4 ? e - 4 : e);
}

static vtser_channel_struct *handle_of(unsigned slot, unsigned channel) {
  return vtser_lookup_table[slot * 4u + channel];
}

/* Four sub-interrupts per channel; numbers outside the service's entries are ignored. */
static void uart_callback(vtser_channel_struct *h, int k, int idle) {
  uint32_t lock = vt3741_lock();
  unsigned line = vt3741_module_descriptor_table[(h->base_address >> 21) & 0xFu];
  int s = 40 + (int)line;
  rtk3741_elog_write(RTK_EV_INT_START, 0, line, NULL);
  if (k != -1) {
    /* The inverse of rtk3741_uart_subentry: channel 1 with sub-interrupt 2 is entry 6, which
       splits back into 1 and 2. */
    int sub = 4 * (int)h->channel + k;
    if (k >= 0 && k < 4 && s < rtk_num_services && sub < svc(s)->map_count) {
      int m = svc(s)->map_pos + sub;
      rtk_task_mapping_struct *e = entry(m);
      /* An idle source comes first, then a hook; a task is counted down and registered only when
         neither applies. */
      if (idle && rtk_entry_is_idle_source(s, sub)) rtk_entry_idle_release(m);
      else if (e->hook) e->hook(m);
      else if ((e->mode & RTK_MODE_LOCAL) && rtk_entry_count_down(e)) rtk_register_task(e->task);
    }
  } else if (rtk_hp_registered_task) {
    /* Numbered calls only register tasks. The call with -1 dispatches the highest one registered. */
    rtk_scheduler(rtk_hp_registered_task);
  }
  rtk3741_elog_write(RTK_EV_INT_END, 0, line, NULL);
  vt3741_unlock(lock);
}

void rtk_uart_tp1_callback_fcn_local(vtser_channel_struct *h, int number) { uart_callback(h, number, 0); }
void rtk_uart_tp1_idle_callback_fcn(vtser_channel_struct *h, int number) { uart_callback(h, number, 1); }

static int uart_mask(int m, int s, int on) {
  unsigned channel, bit;
  rtk3741_uart_subentry(m - svc(s)->map_pos, &channel, &bit);
  /* The flag is set before the sub-interrupt is let through and cleared only after it is masked,
     so on this path the source is not open while its entry counts as disabled. Without an open
     channel only the flag changes. */
  if (on) entry(m)->flags |= RTK_F_ENABLED;
  vtser_channel_struct *h = handle_of(slot_of_service(s), channel);
  if (h) {
    if (on) vtser_subint_enable(h, (uint8_t)(1u << bit));
    else vtser_subint_disable(h, (uint8_t)(1u << bit));
  }
  if (!on) entry(m)->flags &= ~RTK_F_ENABLED;
  return 0;
}

int rtk_uart_tp1_enable_fcn(int m, int s) { return uart_mask(m, s, 1); }
int rtk_uart_tp1_disable_fcn(int m, int s) { return uart_mask(m, s, 0); }

int rtk_uart_tp1_init_fcn(int s, int sub, double sample_time) {
  (void)sample_time;
  unsigned channel, bit, slot = slot_of_service(s);
  rtk3741_uart_subentry(sub, &channel, &bit);
  /* Entries of one channel share its handle, so the channel is opened only when the table has
     none. A null result becomes 1, which rtk_bind_interrupt reports as RTK_BIND_INIT_FAILED. */
  if (!handle_of(slot, channel)) return vtser_init(vt3741_slot_module_address(slot), channel, 64) ? 0 : 1;
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(s, sub);
  if (e) e->flags |= RTK_F_INITIALISED;
  return 0;
}

void rtk3741_uart_family_set(void) {
  rtk3741_uart_family = (rtk3741_family){rtk_uart_tp1_callback_fcn_local, rtk_uart_tp1_idle_callback_fcn,
                                         rtk_uart_tp1_enable_fcn, rtk_uart_tp1_disable_fcn, rtk_uart_tp1_init_fcn};
}

/* ---- installation ---------------------------------------------------------------------------- */

rtk_vector_fcn rtk_install_service_vector(int s, rtk_vector_fcn h) {
  if (s < 0 || s >= rtk_num_services || svc(s)->vector < 0) return NULL;
  unsigned line = (unsigned)svc(s)->vector, slot = slot_of_service(s);
  /* CAN services share the module's interrupt, so their handler is installed with the module's
     driver and not on the line. */
  if (s >= 25 && s <= 44)
    return (rtk_vector_fcn)can_tp1_subint_handler_install(vt3741_slot_module_address(slot), (can_tp1_subint_handler)h);
  if (s >= 45 && s <= 64) {
    rtk_vector_fcn previous = NULL;
    for (unsigned channel = 0; channel < 2; ++channel) {
      vtser_channel_struct *handle = handle_of(slot, channel);
      if (!handle) continue;
      rtk_vector_fcn old = (rtk_vector_fcn)vtser_subint_handler_inst(handle, (vtser_handler_fn)h);
      /* Both channels get the new handler but only one old one can be returned: channel 0's, or
         channel 1's if channel 0 is closed or had none. */
      if (channel == 0 || !previous) previous = old;
    }
    return previous;
  }
  return (rtk_vector_fcn)vt3741_set_interrupt_vector(line, (vt3741_int_handler)h, 1);
}

void rtk_install_proper_int_handler(int s, int mode) {
  /* Any mode other than exactly 1 leaves the present handler in place. */
  if (mode != 1 || s < 0 || s >= rtk_num_services) return;
  if (s == RTK3741_SVC_INTERVAL) {
    if (rtk3741_interval_family.realtime_handler)
      rtk_install_service_vector(s, rtk3741_interval_family.realtime_handler);
  } else if (s == RTK3741_SVC_DEC) {
    if (rtk3741_dec_family.realtime_handler) rtk_install_service_vector(s, rtk3741_dec_family.realtime_handler);
  } else if ((s >= 3 && s <= 21) || s == 23 || (s >= 66 && s <= 105)) {
    int p = rtk3741_service_ext_table[s].package;
    /* Without a package that has a real-time handler, neither the vector nor the line's owner is
       changed. */
    if (p < 0 || p >= rtk_num_service_packages || !rtk_service_package[p].realtime_handler) return;
    rtk_install_service_vector(s, rtk_service_package[p].realtime_handler);
    rtk3741_line_owner_set((unsigned)svc(s)->vector, s);
  } else if (s >= 25 && s <= 44) {
    rtk_install_service_vector(s, (rtk_vector_fcn)rtk_can_tp1_callback_fcn_local);
  } else if (s >= 45 && s <= 64) {
    rtk_install_service_vector(s, (rtk_vector_fcn)rtk_uart_tp1_callback_fcn_local);
  } else if (s == RTK3741_SVC_BYP_ETH) {
    rtk_install_service_vector(s, rtk_byp_eth_handler_local);
  }
}

void rtk_trigger_interrupt(int s, int sub) {
  if (s < 0 || s >= rtk_num_services || sub < 0) return;
  uint32_t lock = vt3741_lock();
  /* Checked under the lock, because rtk_expand_mapping_table replaces the mapping table and moves
     positions under the same lock. */
  if (sub < svc(s)->map_count) {
    int m = svc(s)->map_pos + sub;
    rtk_task_mapping_struct *e = entry(m);
    if (e->flags & RTK_F_ENABLED) {
      /* A hook replaces the task release. Without one, the count-down decides whether this trigger
         is due, and the task goes straight to the scheduler instead of being registered first. */
      if (e->hook) e->hook(m);
      else if ((e->mode & RTK_MODE_LOCAL) && rtk_entry_count_down(e)) rtk_scheduler(e->task);
    }
  }
  vt3741_unlock(lock);
}
