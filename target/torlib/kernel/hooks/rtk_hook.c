/* Hook packages: the lookup by board type and line, the default bus hooks the kernel binds,
 * and what every member shares (positions, the two dispatch rules, the enable/disable/init
 * shape). */
#include <stddef.h>

#include "rtk_hook_internal.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_sim.h"

/* Translates between the kernel's mapping table and the boards. A position gives slot and line by
   its distance from the bus service's first entry, and a sub-service gives them through its parent
   entry. Interrupt hooks dispatch their causes one by one, which counts steps and registers tasks,
   and then call rtk_hook_finish once to run the scheduler. The enabled and initialised bits of
   each entry decide whether a cause is dispatched and whether the board is touched. Packages are
   chosen by board type, line and extension. */
#define BUS_ENTRIES 128 /* 16 slots x 8 lines */

/* Number of the idle period, against which rtk_hook_warn_once limits its warnings. */
volatile uint32_t rtk_idle_period;

/* ---- positions ---------------------------------------------------------------------------- */

static int valid_position(int position) { return position >= 0 && position < rtk_mapping_count; }

int rtk_hook_bus_line(int position, unsigned *slot, unsigned *line) {
  if (RTK_SERVICE_XPB >= rtk_num_services || !valid_position(position)) return -1;
  int d = position - rtk_handler_descriptor_table[RTK_SERVICE_XPB].map_pos;
  if (d < 0 || d >= BUS_ENTRIES) return -1;
  *slot = (unsigned)d >> 3;
  *line = (unsigned)d & 7u;
  return 0;
}

/* An invalid position and a link outside the service table both give 0, which rtk_hook_dispatch
   ignores. */
int rtk_hook_linked(int position) {
  if (!valid_position(position)) return 0;
  int s = rtk_task_mapping_table[position].linked_service;
  return s > 0 && s < rtk_num_services ? s : 0;
}

int rtk_hook_service_line(int s, unsigned *slot, unsigned *line) {
  if (s <= 0 || s >= rtk_num_services) return -1;
  return rtk_hook_bus_line(rtk_handler_descriptor_table[s].parent_pos, slot, line);
}

/* The cause is the distance of q from the sub-service's first entry, accepted only below its
   map_count. Slot and line may already be written when the result is -1. */
int rtk_hook_cause(int q, int s, unsigned *slot, unsigned *line) {
  if (rtk_hook_service_line(s, slot, line) != 0 || !valid_position(q)) return -1;
  int k = q - rtk_handler_descriptor_table[s].map_pos;
  return k >= 0 && k < rtk_handler_descriptor_table[s].map_count ? k : -1;
}

/* ---- dispatch ------------------------------------------------------------------------------- */

void rtk_hook_dispatch(int s, int k, int idle) {
  if (s <= 0) return;
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(s, k);
  /* A disarmed cause that the board still reports (another cause's pass found it) releases
   * nothing. */
  if (!e || !(e->flags & RTK_F_ENABLED)) return;
  /* The interrupt is reported before the step counter is touched, on both paths and also when no
     task is due. */
  rtk_dispatch_int(s, k);
  if (!idle) {
    /* The counter moves only for local entries. With reload 3, the third interrupt after a reset
       registers the task; registering does not start it, rtk_hook_finish does. */
    if ((e->mode & RTK_MODE_LOCAL) && --e->step_counter <= 0) {
      e->step_counter = e->reload;
      rtk_register_task(e->task);
    }
    return;
  }
  /* In idle mode the counter runs for every enabled entry, local or not, since the idle function
     may hang on one that is not local. */
  if (--e->step_counter > 0) return;
  e->step_counter = e->reload;
  /* The cause noted in rtk_idle_data calls the idle function in place of registering its task. */
  if (k == rtk_idle_data.subsubentry) rtk_idle_function();
  else if (e->mode & RTK_MODE_LOCAL) rtk_register_task(e->task);
}

void rtk_hook_finish(void) {
  /* Called after all causes of an interrupt are dispatched, so the scheduler sees every task they
     registered. */
  rtk_task_struct *t = rtk_hp_registered_task;
  if (t) rtk_scheduler(t);
}

/* ---- enable, disable, init ------------------------------------------------------------------ */

int rtk_hook_enable_begin(int q) {
  if (!valid_position(q)) return 0;
  /* The bit is set even before the entry is initialised, so an early enable is remembered; the
     result tells the caller whether the board may be touched yet. */
  rtk_task_mapping_table[q].flags |= RTK_F_ENABLED;
  return (rtk_task_mapping_table[q].flags & RTK_F_INITIALISED) != 0;
}

int rtk_hook_disable_begin(int q) { return valid_position(q) && (rtk_task_mapping_table[q].flags & RTK_F_INITIALISED); }

/* Called last by the disable functions, whether or not the board was touched, so an entry that was
   never initialised also loses its enabled bit. */
void rtk_hook_disable_done(int q) {
  if (valid_position(q)) rtk_task_mapping_table[q].flags &= ~RTK_F_ENABLED;
}

/* Returns 0 even when there is no entry, so the init functions can end with this call on every
   path. */
int rtk_hook_init_done(int s, int k) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(s, k);
  if (e) e->flags |= RTK_F_INITIALISED;
  return 0;
}

rtk_hook_package *rtk_hook_fill(rtk_hook_package *p, rtk_hook_fcn hook, rtk_hook_fcn idle_hook, rtk_entry_fcn enable,
                                rtk_entry_fcn disable, int (*init)(int, int)) {
  if (!p) return NULL;
  p->hook = hook;
  p->idle_hook = idle_hook;
  p->enable = enable;
  p->disable = disable;
  p->init = init;
  return p;
}

int rtk_hook_poll(uint32_t address, uint32_t mask, uint32_t want) {
  for (int i = 0; i < RTK_HOOK_POLLS; ++i)
    if ((sim_reg_read32(address) & mask) == want) return 1;
  return 0;
}

int rtk_hook_warn_once(volatile uint32_t *warned_period, const char *text) {
  /* In period 0 the marker becomes 1; a second call in that period finds 1 and returns 0, and
     period 1 compares with 2 and warns again. */
  uint32_t period = rtk_idle_period + 1; /* 0 stays "never warned" */
  if (*warned_period == period) return 0;
  *warned_period = period;
  msg_warning_set(23, 0, text);
  return 1;
}

/* Cause 2 gives 4. A cause outside 0 to 3 gives 0, an empty mask. */
uint8_t rtk_hook_subint_mask(int cause) { return cause >= 0 && cause <= 3 ? (uint8_t)(1u << cause) : 0; }

/* ---- lookup --------------------------------------------------------------------------------- */

static int32_t slot_type(unsigned slot) {
  vcm_module_descriptor_struct *scanner = vcm_module_find(XPB_SCANNER_VCM_ID, NULL);
  /* The list holds two 32-bit words per slot with the type in the first: slot 5 needs 48 bytes and
     reads word 10. A missing or short list gives type 0, for which there is no package. */
  if (!scanner || scanner->data_size < (slot + 1) * 8u) return 0;
  const volatile int32_t *list = vcm_memory_ptr_get(scanner);
  return list ? list[slot * 2] : 0;
}

typedef rtk_hook_package *(*getter)(rtk_hook_package *);

/* Returns the getter for a board type, or NULL when the line or extension does not fit it. An
   extension is checked only for types 16 and 30, where 0 selects the word-based member and 1 the
   toggle-bit one. */
static getter member_of(int32_t type, unsigned line, unsigned extension, int subentry) {
  static const getter vt6204[4] = {rtk6204_burst_start_int_hook_package_get, rtk6204_data_ready_int_hook_package_get,
                                   rtk6204_data_lost_int_hook_package_get,
                                   rtk6204_conv_trigger_ovfl_int_hook_package_get};
  switch (type) {
    case 14: return (subentry & 4) ? NULL : rtk6430s_int_hook_package_get;
    case 16:
      if (line != 0 || extension > 1) return NULL;
      return extension ? rtk6420_int_bb_hook_package_get : rtk6420_int_hook_package_get;
    case 17: return line == 0 ? rtk6501_lenint_hook_package_get : NULL;
    case 18: return line == 0 ? rtk6511_chint_hook_package_get : NULL;
    case 22: return line == 0 ? rtk6402_lenint_hook_package_get : NULL;
    case 25: return line == 2 ? rtk6442_slaveint_hook_package_get : NULL;
    case 27: return line == 0 ? rtk6450_int_hook_package_get : NULL;
    case 29: return line == 6 ? rtk6230_canint_hook_package_get : line == 7 ? rtk6230_serint_hook_package_get : NULL;
    case 33: return line == 6 ? rtk6231_canint_hook_package_get : line == 7 ? rtk6231_serint_hook_package_get : NULL;
    case 35: return line == 6 ? rtk6222_canint_hook_package_get : line == 7 ? rtk6222_serint_hook_package_get : NULL;
    case 30:
      if ((line != 0 && line != 4) || extension > 1) return NULL;
      return extension ? rtk6421_int_bb_hook_package_get : rtk6421_int_hook_package_get;
    /* On this board the line itself picks the kind of interrupt, hence the bound of 4 for the
       table. */
    case 34: return line < 4 ? vt6204[line] : NULL;
    default: return NULL;
  }
}

int rtk_hook_package_find(rtk_hook_package *package, int service, int subentry) {
  if (service != RTK_SERVICE_XPB || !package) return 0;
  unsigned slot = ((unsigned)subentry >> 3) & 15u, line = (unsigned)subentry & 7u;
  unsigned extension = ((unsigned)subentry >> 7) & 15u;
  getter g = member_of(slot_type(slot), line, extension, subentry);
  if (!g) return 0;
  g(package);
  return 1;
}

/* ---- default bus hooks -------------------------------------------------------------------- */

void rtk_torlib_int_hook(int position) {
  if (!valid_position(position) || RTK_SERVICE_XPB >= rtk_num_services) return;
  int d = position - rtk_handler_descriptor_table[RTK_SERVICE_XPB].map_pos;
  if (d < 0 || d >= BUS_ENTRIES) return;
  /* The distance is the vector number too, 8 x slot + line; a line without a handler is ignored. */
  xpbint_handler h = xpbint_vector_get((unsigned)d);
  if (h) h();
}

static int bind_hook(unsigned slot, uint32_t address, int number, rtk_hook_fcn hook) {
  (void)slot;
  int subentry = rtk_get_subentry(RTK_SERVICE_XPB, address, number);
  return rtk_bind_interrupt(RTK_SERVICE_XPB, subentry, NULL, 0.0, RTK_MODE_LOCAL, -1, hook) == 0;
}

int rtk_hook_bind_bus_lines(void) {
  for (unsigned slot = 0; slot < 16; ++slot) {
    /* Slots whose bit is not set in xpb_peripheral_init get no hook. */
    if (!(xpb_peripheral_init & (1u << slot))) continue;
    uint32_t regs = RTK_HOOK_REG_WINDOW(slot), mem = RTK_HOOK_MEM_WINDOW(slot);
    int ok = 1;
    switch (xpb_board_type_from_slot_get(slot)) {
      case 14:
        /* All four lines are tried even if one fails, unlike the && used for the two-line boards
           below. */
        for (int n = 0; n < 4; ++n) ok &= bind_hook(slot, regs, n, rtk6430s_torlib_int_hook);
        break;
      case 25: ok = bind_hook(slot, regs, 2, rtk_torlib_int_hook); break;
      case 27: ok = bind_hook(slot, regs, 0, rtk_torlib_int_hook); break;
      case 29:
      case 33:
      case 35: ok = bind_hook(slot, mem, 6, rtk_torlib_int_hook) && bind_hook(slot, mem, 7, rtk_torlib_int_hook); break;
      default: break;
    }
    /* The first slot that fails ends the binding; hooks bound before it stay in place. */
    if (!ok) return 0;
  }
  return 1;
}
