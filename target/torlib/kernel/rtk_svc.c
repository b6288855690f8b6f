/* Kernel services, board-neutral: the descriptor, mapping and interrupt-descriptor
 * tables, definition and binding, entry lookup and flags, tasks of entries, and idle and
 * real-time mode. Tables only grow; a grown table is filled beside the old one and swapped
 * in under the interrupt lock, and the old one is freed afterwards. The board's roles (its
 * bus service, rt-mode flag, vectors and forwarding) come from its rtk_board.h. */
#include "rtk_svc.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include "rtk_board.h"
#include "rtk_internal.h"
#include "rtk_task.h"
#include "torlib_cfg.h"
#include "vtelog.h"
#include "vtmem.h"

/* Keeps the entries of all services in one mapping table, where each service owns a contiguous
   slice given by its descriptor's map_pos and map_count. Binding defines a missing service, widens
   its slice, fills in the entry and then runs the service's init function. Lookups turn a service
   and subentry into a table position, and switching an entry on or off goes through the functions
   in its descriptor. Growth shifts the slices behind it, so positions and pointers hold only until
   the next one. Idle and real-time mode differ in the flag bit that makes an entry active. */
rtk_handler_descriptor_struct *volatile rtk_handler_descriptor_table;
volatile int rtk_num_services;
/* An entry pointer taken before a call that may bind or expand can refer to freed memory
   afterwards, so index the table anew. */
rtk_task_mapping_struct *volatile rtk_task_mapping_table;
volatile int rtk_mapping_count;
rtk_interrupt_descriptor_struct *volatile rtk_interrupt_descriptor_table;
volatile int rtk_num_int_vectors;
/* The -1 says that no linked entry is involved, in which case the mode changes swap only the
   service's vector and leave the hooks alone. */
rtk_idle_data_struct rtk_idle_data = {0, 0, NULL, -1, NULL};
/* While this is null, is_idle answers no. The value 1 stands for idle and 0 for real time. */
volatile int *rtk_status;
int rtk_new_service;

/* Weak and empty: a normal definition elsewhere in the program replaces it at link time. The
   interval service's idle handler calls it when the step counter of the idle entry runs out. */
__attribute__((weak)) void rtk_idle_function(void) {}

/* ---- definition ----------------------------------------------------------------------- */

int rtk_service_enable_fcn(int position, int service) {
  (void)service;
  /* apply_mode and switch_services go by this bit, so a service's own enable function has to set
     it too, or it would be called again on every pass. */
  rtk_task_mapping_table[position].flags |= RTK_F_ENABLED;
  return 0;
}

int rtk_service_disable_fcn(int position, int service) {
  (void)service;
  rtk_task_mapping_table[position].flags &= ~RTK_F_ENABLED;
  return 0;
}

int rtk_softint_enable_fcn(int position, int service) { return rtk_service_enable_fcn(position, service); }
int rtk_softint_disable_fcn(int position, int service) { return rtk_service_disable_fcn(position, service); }

static void descriptor_defaults(rtk_handler_descriptor_struct *d, int vector, rtk_vector_fcn idle,
                                rtk_entry_fcn enable, rtk_entry_fcn disable, rtk_init_fcn init) {
  /* The caller has already placed the service's slice, so map_pos has to outlive the memset; the
     entry count, mode and bound mark go back to zero. */
  int map_pos = d->map_pos;
  memset(d, 0, sizeof *d);
  d->map_pos = map_pos;
  d->vector = vector;
  d->idle_handler = idle ? idle : rtk_dummy_void_fcn;
  /* The defaults keep both functions non-null, which apply_mode and switch_services rely on when
     they call them unchecked. Only init_fcn may stay null; rtk_bind_interrupt tests it. */
  d->enable_fcn = enable ? enable : rtk_service_enable_fcn;
  d->disable_fcn = disable ? disable : rtk_service_disable_fcn;
  d->init_fcn = init;
  /* Starts at the largest double so that the first task bound with an ordinary sample time sets
     the minimum. */
  d->min_sample_time = DBL_MAX;
}

static int grow_descriptors(int count) {
  int old = rtk_num_services;
  rtk_handler_descriptor_struct *fresh = torlib_malloc((size_t)count * sizeof *fresh);
  if (!fresh) return 0;
  for (int s = old; s < count; ++s) {
    /* Must be set before the defaults, which read it back. A new service starts with an empty
       slice at the end of the mapping table. */
    fresh[s].map_pos = rtk_mapping_count;
    descriptor_defaults(&fresh[s], -1, NULL, NULL, NULL, NULL);
  }
  torlib_int_lock_t l = torlib_int_lock();
  rtk_handler_descriptor_struct *previous = rtk_handler_descriptor_table;
  /* Copied under the lock, so that a change made by an interrupt cannot fall between the copy and
     the swap and be lost. */
  if (old) memcpy(fresh, previous, (size_t)old * sizeof *fresh);
  rtk_handler_descriptor_table = fresh;
  rtk_num_services = count;
  torlib_int_unlock(l);
  torlib_free(previous);
  /* Keeps the numbers from rtk_get_new_service clear of services that were defined by an explicit
     number. */
  if (rtk_new_service < count) rtk_new_service = count;
  return 1;
}

static int grow_vectors(int count) {
  int old = rtk_num_int_vectors;
  if (count <= old) return 1;
  rtk_interrupt_descriptor_struct *fresh = torlib_malloc((size_t)count * sizeof *fresh);
  if (!fresh) return 0;
  /* Service -1 marks a vector without a service; rtk_expand_mapping_table passes over it when it
     corrects first_pos. */
  for (int v = old; v < count; ++v) fresh[v] = (rtk_interrupt_descriptor_struct){0, -1};
  torlib_int_lock_t l = torlib_int_lock();
  rtk_interrupt_descriptor_struct *previous = rtk_interrupt_descriptor_table;
  if (old) memcpy(fresh, previous, (size_t)old * sizeof *fresh);
  rtk_interrupt_descriptor_table = fresh;
  rtk_num_int_vectors = count;
  torlib_int_unlock(l);
  torlib_free(previous);
  return 1;
}

/* Returns 1 on success and 0 for a negative service or when memory runs out. Numbers skipped over
   get default descriptors: defining service 5 when 3 services exist creates 3, 4 and 5. */
int rtk_define_service(int service, int vector, rtk_vector_fcn idle_handler, rtk_entry_fcn enable,
                       rtk_entry_fcn disable, rtk_init_fcn init) {
  if (service < 0) return 0;
  if (service >= rtk_num_services && !grow_descriptors(service + 1)) return 0;
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  /* The slice begins where the one before it ends: after a service with map_pos 4 and map_count 3
     it begins at 7. */
  d->map_pos = service == 0 ? 0
                            : rtk_handler_descriptor_table[service - 1].map_pos +
                                  rtk_handler_descriptor_table[service - 1].map_count;
  /* A service that already has entries is changed field by field, since a full reset would lose
     its map_count, collected mode and shortest sample time. */
  if (d->map_count > 0) {
    d->vector = vector;
    d->idle_handler = idle_handler ? idle_handler : rtk_dummy_void_fcn;
    d->enable_fcn = enable ? enable : rtk_service_enable_fcn;
    d->disable_fcn = disable ? disable : rtk_service_disable_fcn;
    d->init_fcn = init;
  } else {
    descriptor_defaults(d, vector, idle_handler, enable, disable, init);
  }
  if (vector >= 0) {
    if (!grow_vectors(vector + 1)) return 0;
    rtk_interrupt_descriptor_table[vector] = (rtk_interrupt_descriptor_struct){d->map_pos, service};
  }
  return 1;
}

/* Reserves only a number; the descriptor is made when the service is defined or first bound. */
int rtk_get_new_service(void) { return rtk_new_service++; }

/* ---- the mapping table ---------------------------------------------------------------- */

int rtk_expand_mapping_table(int service, int subentry) {
  if (service < 0 || service >= rtk_num_services) return 0;
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  /* Grows just far enough for the subentry: with map_count 3 and subentry 5, three entries are
     added. Zero or less means that the entry exists already. */
  int grow = subentry + 1 - d->map_count;
  if (grow <= 0) return 1;
  int count = rtk_mapping_count, total = count + grow;
  rtk_task_mapping_struct *fresh = torlib_malloc((size_t)total * sizeof *fresh);
  if (!fresh) return 0;
  torlib_int_lock_t l = torlib_int_lock();
  rtk_task_mapping_struct *previous = rtk_task_mapping_table;
  /* The new entries go in at the end of this service's slice, which can be the middle of the
     table. With map_pos 2, map_count 3, 8 entries in all and 3 to add, at is 5 and the old
     positions 5 to 7 become 8 to 10. */
  int at = d->map_pos + d->map_count;
  if (at > 0) memcpy(fresh, previous, (size_t)at * sizeof *fresh);
  for (int i = at; i < at + grow; ++i)
    fresh[i] = (rtk_task_mapping_struct){rtk_dummy_task, 0, NULL, 0, 0, 0, 1, 1, service};
  if (count > at) memcpy(fresh + at + grow, previous + at, (size_t)(count - at) * sizeof *fresh);
  d->map_count += grow;
  /* The slices of later services have moved by the same amount. Their descriptors and the vectors'
     first_pos must follow within the same lock, or an interrupt would reach another service's
     entry. */
  for (int s = service + 1; s < rtk_num_services; ++s) rtk_handler_descriptor_table[s].map_pos += grow;
  for (int v = 0; v < rtk_num_int_vectors; ++v) {
    rtk_interrupt_descriptor_struct *iv = &rtk_interrupt_descriptor_table[v];
    if (iv->service >= 0 && iv->service < rtk_num_services)
      iv->first_pos = rtk_handler_descriptor_table[iv->service].map_pos;
  }
  /* parent_pos is an absolute position and goes stale with the shift, so it is derived again from
     the links in the new table. If two entries link to the same service, the higher position wins. */
  for (int p = 0; p < total; ++p) {
    int linked = fresh[p].linked_service;
    if (linked > 0 && linked < rtk_num_services) rtk_handler_descriptor_table[linked].parent_pos = p;
  }
  rtk_task_mapping_table = fresh;
  rtk_mapping_count = total;
  torlib_int_unlock(l);
  torlib_free(previous);
  return 1;
}

/* Rounds halves upwards, for negative values too: 2.5 gives 3 and -2.5 gives -2. */
double rtk_round_double(double value) {
  double whole = floor(value);
  return value - whole < 0.5 ? whole : whole + 1.0;
}

/* The bus service numbers its entries with the low seven bits, so 0x85 becomes 5; other services
   keep the value. The caller's variable is changed in place, and a null pointer is tolerated. */
int *rtk_strip_subentry(int service, int *subentry) {
  if (service == RTK_BOARD_SERVICE_BUS && subentry) *subentry &= 0x7F;
  return subentry;
}

/* For the bus service the address picks one of three ranges, each counted from its own start, and
   number is added. With number 0, address 0x40 gives 8, 0x08300000 gives 3 and 0x11000010 gives 2.
   The result is not stripped yet. */
int rtk_get_subentry(int service, uint32_t address, int number) {
  if (service != RTK_BOARD_SERVICE_BUS) return number;
  if (address <= 0x07FFFFFFu) return number + (int)(address / 8u);
  if (address <= 0x10FFFFFFu) return number + (int)((address - 0x08000000u) / 0x100000u);
  return number + (int)((address - 0x11000000u) / 8u);
}

/* The position of an entry after stripping, or -1. */
static int position_of(int service, int subentry) {
  /* Strips the local copy only; the caller's subentry stays as it was passed. */
  rtk_strip_subentry(service, &subentry);
  if (service < 0 || service >= rtk_num_services || subentry < 0) return -1;
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  /* Without the check against map_count, a subentry past the slice would silently address an entry
     of the next service. */
  return subentry < d->map_count ? d->map_pos + subentry : -1;
}

/* Stricter than rtk_get_mapping_table_entry, which also returns entries that expansion created but
   nobody has bound. */
static rtk_task_mapping_struct *bound_at(int service, int subentry) {
  int pos = position_of(service, subentry);
  if (pos < 0) return NULL;
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[pos];
  return (e->flags & RTK_F_BOUND) ? e : NULL;
}

/* The addressed bound entry: of the service, or with a sub-sub-entry other than -1 that
 * entry of the service linked from it. */
static rtk_task_mapping_struct *addressed(int service, int subentry, int subsubentry) {
  rtk_task_mapping_struct *e = bound_at(service, subentry);
  if (!e || subsubentry == -1) return e;
  return bound_at(e->linked_service, subsubentry);
}

int rtk_get_mapping_pos(int service, int subentry) { return position_of(service, subentry); }

rtk_task_mapping_struct *rtk_get_mapping_table_entry(int service, int subentry) {
  int pos = position_of(service, subentry);
  return pos < 0 ? NULL : &rtk_task_mapping_table[pos];
}

/* Asks only that the entries exist, whereas addressed also wants them bound. */
rtk_task_mapping_struct *rtk_get_mapping_table_entry_si(int service, int subentry, int subsubentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (!e || subsubentry == -1) return e;
  return rtk_get_mapping_table_entry(e->linked_service, subsubentry);
}

/* Returns 0 for a missing entry as well as for one without a link; the time tables refuse both
   alike. */
int rtk_get_hook_service(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  return e ? e->linked_service : 0;
}

/* Touches the bits alone and calls no enable or disable function, so state kept beside them, such
   as the interval service's enabled_count and queue, does not follow. */
int rtk_int_status_bit_clear(int service, int subentry, int subsubentry, int bits) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry_si(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  e->flags &= ~bits;
  return 0;
}

int rtk_int_status_bit_set(int service, int subentry, int subsubentry, int bits) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry_si(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  e->flags |= bits;
  return 0;
}

/* ---- binding -------------------------------------------------------------------------- */

static void set_mode_bits(rtk_task_mapping_struct *e, int flags) {
  /* Bit 0 of flags stands for real-time mode and bit 1 for idle mode: 3 makes the entry active in
     both, 0 in neither. An entry already running is switched only by the next mode change or
     service switch. */
  e->flags = (flags & 1) ? e->flags | RTK_F_REALTIME : e->flags & ~RTK_F_REALTIME;
  e->flags = (flags & 2) ? e->flags | RTK_F_IDLE : e->flags & ~RTK_F_IDLE;
}

/* Only bindings of a task with a positive sample time set the service's shortest one: a
 * hook-only binding with 0 would leave every later task without a divisor. */
static void downsampling(rtk_handler_descriptor_struct *d, rtk_task_struct *task, double sample_time) {
  if (!task || !(sample_time > 0.0)) return;
  /* A new shortest time changes the base rate, so the divisors of all the service's tasks are
     worked out again. If a 0.001 s task joins one of 0.002 s, the older task goes from divisor 1
     to 2 and the new one gets 1. */
  if (sample_time < d->min_sample_time) {
    d->min_sample_time = sample_time;
    for (int i = 0; i < d->map_count; ++i) {
      rtk_task_struct *t = rtk_task_mapping_table[d->map_pos + i].task;
      if (t && t != rtk_dummy_task && t->sample_time > 0.0)
        t->rate_divisor = (int)rtk_round_double(t->sample_time / sample_time);
    }
  } else {
    /* The base rate stays, so only this task needs a divisor: 0.005 s over a shortest time of
       0.001 s gives 5. */
    task->rate_divisor = (int)rtk_round_double(sample_time / d->min_sample_time);
  }
}

/* Creates whatever is missing, fills in the entry under the lock, then runs the init function and
   installs the handler. Returns 0 or one of the RTK_BIND codes. The entry becomes active in
   real-time mode but is not enabled here. */
int rtk_bind_interrupt(int service, int subentry, rtk_task_struct *task, double sample_time, int mode, int ipi_number,
                       rtk_hook_fcn hook) {
  rtk_strip_subentry(service, &subentry);
  if (service < 0) return RTK_BIND_NO_SERVICE;
  /* An unknown service is defined on the fly with no vector, the default enable and disable
     functions and no init function. */
  if (service >= rtk_num_services && !rtk_define_service(service, -1, NULL, NULL, NULL, NULL))
    return RTK_BIND_NO_SERVICE;
  if (subentry < 0) return RTK_BIND_NO_MEMORY;
  if (subentry >= rtk_handler_descriptor_table[service].map_count && !rtk_expand_mapping_table(service, subentry))
    return RTK_BIND_NO_MEMORY;
  /* Taken only now, because defining the service may have replaced the descriptor table. */
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  torlib_int_lock_t l = torlib_int_lock();
  rtk_task_mapping_struct *e = &rtk_task_mapping_table[d->map_pos + subentry];
  /* The modes of all bindings of the service accumulate here, and the handler installed below is
     chosen by their union. */
  d->mode |= mode;
  /* Without a task the entry keeps the one it has: the dummy task from the expansion or that of an
     earlier binding. A new task must be stored before downsampling, whose loop finds it through
     the table. */
  if (task) {
    task->sample_time = sample_time;
    e->task = task;
  }
  e->mode = mode;
  e->ipi_number = ipi_number;
  e->service = service;
  /* A plain assignment, so binding an entry again also drops its enabled, initialised and idle
     bits. */
  e->flags = RTK_F_BOUND;
  if (hook) e->hook = hook;
  set_mode_bits(e, 1);
  downsampling(d, task, sample_time);
  torlib_int_unlock(l);
  /* Runs outside the lock and after the entry is complete, since an init function such as the
     interval service's looks the entry up and may register its first release. */
  if (d->init_fcn && d->init_fcn(service, subentry, sample_time) != 0) return RTK_BIND_INIT_FAILED;
  /* Indexes the table again, as the init function may have caused it to grow. */
  rtk_install_proper_int_handler(service, rtk_handler_descriptor_table[service].mode);
  rtk_handler_descriptor_table[service].bound = 1;
  return 0;
}

/* ---- modes of entries ----------------------------------------------------------------- */

int rtk_define_subint_mode(int service, int subentry, int flags) {
  rtk_task_mapping_struct *e = bound_at(service, subentry);
  if (!e) return RTK_BAD_ENTRY;
  set_mode_bits(e, flags);
  return 0;
}

/* Changes a linked entry and then brings its parent in line: the parent is active in a mode as
   long as at least one bound entry of the linked service is. Otherwise a mode change could disable
   the parent while an entry below it is still wanted. */
int rtk_define_subint_mode_si(int service, int subentry, int subsubentry, int flags) {
  if (subsubentry == -1) return rtk_define_subint_mode(service, subentry, flags);
  rtk_task_mapping_struct *parent = bound_at(service, subentry);
  if (!parent) return RTK_BAD_ENTRY;
  int linked = parent->linked_service;
  rtk_task_mapping_struct *child = bound_at(linked, subsubentry);
  if (!child) return RTK_BAD_ENTRY;
  set_mode_bits(child, flags);
  const rtk_handler_descriptor_struct *ld = &rtk_handler_descriptor_table[linked];
  /* Relies on RTK_F_REALTIME lying below RTK_F_IDLE; any bit between the two would be handled as
     well. */
  for (int bit = RTK_F_REALTIME; bit <= RTK_F_IDLE; bit <<= 1) {
    if (child->flags & bit) {
      parent->flags |= bit;
      continue;
    }
    /* The child no longer has this bit, so the parent may lose it only if no other bound entry of
       the linked service still has it. */
    int any = 0;
    for (int i = 0; i < ld->map_count; ++i) {
      const rtk_task_mapping_struct *o = &rtk_task_mapping_table[ld->map_pos + i];
      if ((o->flags & RTK_F_BOUND) && (o->flags & bit)) any = 1;
    }
    if (!any) parent->flags &= ~bit;
  }
  return 0;
}

int rtk_define_idle_interrupt(int service, int subentry, int subsubentry) {
  rtk_strip_subentry(service, &subentry);
  return rtk_idle_entry_define(service, subentry, subsubentry);
}

int rtk_define_idle_service(int service, int subentry) { return rtk_define_idle_interrupt(service, subentry, -1); }

static int call_entry_fcn(rtk_task_mapping_struct *e, int enable) {
  if (!e) return RTK_BAD_ENTRY;
  /* The position comes from the distance to the table's start, so the entry must belong to the
     current table. Its own service field selects the descriptor, which for a linked entry is the
     linked service. */
  int pos = (int)(e - rtk_task_mapping_table);
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[e->service];
  rtk_entry_fcn fn = enable ? d->enable_fcn : d->disable_fcn;
  return fn ? fn(pos, e->service) : 0;
}

int rtk_subint_enable(int service, int subentry, int subsubentry) {
  return call_entry_fcn(addressed(service, subentry, subsubentry), 1);
}

int rtk_subint_disable(int service, int subentry, int subsubentry) {
  return call_entry_fcn(addressed(service, subentry, subsubentry), 0);
}

/* ---- tasks of entries ----------------------------------------------------------------- */

int rtk_suspend_task(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  /* A missing entry gives 0 here, not RTK_BAD_ENTRY. */
  return e && e->task ? rtk_task_suspend(e->task) : 0;
}

int rtk_activate_task(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  return e && e->task ? rtk_task_activate(e->task) : 0;
}

int rtk_set_task_type(int service, int subentry, int subsubentry, int task_type, rtk_task_struct *reference,
                      double start_offset, int downsampling_factor) {
  rtk_task_mapping_struct *e = addressed(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  rtk_task_type_apply(e, task_type, reference, start_offset, downsampling_factor);
  return 0;
}

int rtk_task_scheduling_policy_set(int service, int subentry, int subsubentry, int policy) {
  rtk_task_mapping_struct *e = addressed(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  /* Relies on the task not being null: expansion fills in the dummy task, and a binding replaces
     it only with a real pointer. */
  e->task->scheduling_policy = policy;
  return 0;
}

int rtk_task_scheduling_policy_get(int service, int subentry, int subsubentry, int *policy) {
  rtk_task_mapping_struct *e = addressed(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  if (policy) *policy = e->task->scheduling_policy;
  return 0;
}

/* Sets the running count only and leaves the reload value alone. With count 3 and reload 1, the
   third trigger runs the task and after that every one does. */
int rtk_step_counter_set(int service, int subentry, int subsubentry, int count) {
  rtk_task_mapping_struct *e = addressed(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  e->step_counter = count;
  return 0;
}

int rtk_step_counter_get(int service, int subentry, int subsubentry, int *count) {
  rtk_task_mapping_struct *e = addressed(service, subentry, subsubentry);
  if (!e) return RTK_BAD_ENTRY;
  if (count) *count = e->step_counter;
  return 0;
}

rtk_task_struct *rtk_get_task_pointer(int service, int subentry, int subsubentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry_si(service, subentry, subsubentry);
  return e ? e->task : NULL;
}

double rtk_get_turnaround_time(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  return e && e->task ? e->task->turnaround_time : 0.0;
}

int rtk_get_ovc_counter(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  return e && e->task ? e->task->ovc_counter : 0;
}

/* Returns the count from before the reset, or 0 if there is no entry or task. */
int rtk_reset_ovc_counter(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (!e || !e->task) return 0;
  int old = e->task->ovc_counter;
  e->task->ovc_counter = 0;
  return old;
}

/* Makes one base-rate step for the service's entries from first_subentry on, registering the tasks
   whose turn it is. Entries without a task of their own are passed over. */
void rtk_rate_scheduler(int service, int first_subentry) {
  if (service < 0 || service >= rtk_num_services || first_subentry < 0) return;
  torlib_int_lock_t l = torlib_int_lock();
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  for (int i = first_subentry; i < d->map_count; ++i) {
    rtk_task_struct *t = rtk_task_mapping_table[d->map_pos + i].task;
    if (!t || t == rtk_dummy_task) continue;
    /* A task with divisor 3 is registered on the third, sixth and ninth step. */
    if (++t->rate_counter == t->rate_divisor) {
      t->rate_counter = 0;
      rtk_register_task(t);
    }
  }
  /* Called once after the loop, so that the choice takes in every task registered in this step. */
  if (rtk_hp_registered_task) rtk_scheduler(rtk_hp_registered_task);
  torlib_int_unlock(l);
}

void rtk_dispatch_int(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (e) rtk_entry_forward(e);
}

rtk_task_struct *rtk_dispatch_int_and_register_task(int service, int subentry) {
  rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, subentry);
  if (!e) return NULL;
  /* The mode is the union of the service's bindings, so forwarding is skipped only if all of them
     are purely local. */
  if (rtk_handler_descriptor_table[e->service].mode != RTK_MODE_LOCAL) rtk_dispatch_int(service, subentry);
  e = rtk_get_mapping_table_entry(service, subentry);
  if (!e->task || e->task == rtk_dummy_task) return NULL;
  return rtk_register_task(e->task);
}

/* Acts out an interrupt in software, with the lock held through forwarding, hook and scheduling.
   An entry that is not enabled is left alone and still gives 0; only a missing one is an error. */
int rtk_trigger_interrupt(int service, int subentry) {
  torlib_int_lock_t l = torlib_int_lock();
  int status = 0;
  rtk_task_mapping_struct *e;
  int pos = position_of(service, subentry);
  if (pos < 0) {
    status = RTK_BAD_ENTRY;
    goto out;
  }
  e = &rtk_task_mapping_table[pos];
  if (e->flags & RTK_F_ENABLED) {
    rtk_dispatch_int(service, subentry);
    /* A hook takes the place of the step counter and the task. Without one, a local entry with
       reload 4 runs its task on every fourth trigger. */
    if (e->hook) {
      e->hook(pos);
    } else if ((e->mode & RTK_MODE_LOCAL) && --e->step_counter <= 0) {
      e->step_counter = e->reload;
      rtk_scheduler(e->task);
    }
  }
out:
  torlib_int_unlock(l);
  return status;
}

/* ---- idle and real-time mode ---------------------------------------------------------- */

/* Enables or disables every bound entry whose enabled bit disagrees with its activity in
 * the mode given by the activity bit. */
static void apply_mode(int active_bit) {
  for (int s = 0; s < rtk_num_services; ++s) {
    const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[s];
    for (int i = 0; i < d->map_count; ++i) {
      int pos = d->map_pos + i;
      int flags = rtk_task_mapping_table[pos].flags;
      if (!(flags & RTK_F_BOUND)) continue;
      /* On entering idle mode an enabled entry marked only for real time is disabled, one marked
         only for idle is enabled, and an enabled one marked for both keeps running undisturbed. */
      if ((flags & RTK_F_ENABLED) && !(flags & active_bit)) d->disable_fcn(pos, s);
      else if ((flags & active_bit) && !(flags & RTK_F_ENABLED)) d->enable_fcn(pos, s);
    }
  }
}

static int is_idle(void) { return rtk_status && *rtk_status == 1; }

void rtk_enter_idle_mode(void) {
  elog_event(RTK_EV_ENTER_IDLE, 0, 0);
  rtk_board_set_rt_mode(0);
  /* The board's flag is set in any case, but a second pass would save the idle handler as the one
     to restore, so the rest is left out when idle mode is already recorded. */
  if (is_idle()) return;
  torlib_int_lock_t l = torlib_int_lock();
  apply_mode(RTK_F_IDLE);
  int service = rtk_idle_data.service;
  if (service >= 0 && service < rtk_num_services)
    rtk_idle_data.saved_handler =
        rtk_install_service_vector(service, rtk_handler_descriptor_table[service].idle_handler);
  /* The idle entry sits in a linked service, so its parent's hook has to lead to that service's
     idle handler; the old hook is kept for the way back. */
  if (rtk_idle_data.subsubentry != -1) {
    rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, rtk_idle_data.subentry);
    if (e && e->linked_service > 0 && e->linked_service < rtk_num_services) {
      rtk_idle_data.saved_hook = e->hook;
      e->hook = (rtk_hook_fcn)rtk_handler_descriptor_table[e->linked_service].idle_handler;
    }
  }
  /* Notes each task's call count at the moment idle mode begins. */
  for (rtk_task_struct *t = rtk_task_list; t; t = t->next) t->idle_calls = t->task_calls;
  rtk_board_idle_entered();
  if (rtk_status) *rtk_status = 1;
  torlib_int_unlock(l);
}

void rtk_leave_idle_mode(void) {
  elog_event(RTK_EV_LEAVE_IDLE, 0, 0);
  rtk_board_set_rt_mode(1);
  /* Without idle mode there is no saved handler to put back. Getting past this line also proves
     that rtk_status is not null for the write below. */
  if (!is_idle()) return;
  torlib_int_lock_t l = torlib_int_lock();
  int service = rtk_idle_data.service;
  if (service >= 0 && service < rtk_num_services) rtk_install_service_vector(service, rtk_idle_data.saved_handler);
  if (rtk_idle_data.subsubentry != -1) {
    rtk_task_mapping_struct *e = rtk_get_mapping_table_entry(service, rtk_idle_data.subentry);
    if (e) e->hook = rtk_idle_data.saved_hook;
  }
  /* Comes after the vector and hook are restored, so that the real-time entries are enabled with
     their own handlers in place. */
  apply_mode(RTK_F_REALTIME);
  *rtk_status = 0;
  torlib_int_unlock(l);
}

static void switch_services(int enable) {
  /* Enabling is limited to entries active in the present mode, whereas disabling takes every bound
     entry that is enabled, whatever its mode bits. */
  int active_bit = is_idle() ? RTK_F_IDLE : RTK_F_REALTIME;
  for (int s = 0; s < rtk_num_services; ++s) {
    const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[s];
    for (int i = 0; i < d->map_count; ++i) {
      int pos = d->map_pos + i;
      int flags = rtk_task_mapping_table[pos].flags;
      if (!(flags & RTK_F_BOUND)) continue;
      if (enable && !(flags & RTK_F_ENABLED) && (flags & active_bit)) d->enable_fcn(pos, s);
      else if (!enable && (flags & RTK_F_ENABLED)) d->disable_fcn(pos, s);
    }
  }
}

void rtk_enable_services(void) {
  elog_event(RTK_EV_ENABLE, 0, 0);
  switch_services(1);
}

void rtk_disable_services(void) {
  elog_event(RTK_EV_DISABLE, 0, 0);
  switch_services(0);
}

/* ---- the kernel's own events ---------------------------------------------------------- */

void rtk_describe_kernel_events(void) {
  /* A negative result means that there is no display to attach the events to; it must be caught
     here, as the number is cast to unsigned below. */
  int display = elog_define_display("RTK");
  if (display < 0) return;
  static const struct {
    uint32_t code, type;
    const char *name;
  } events[] = {
      {RTK_EV_INT_START, 4, "IS"}, {RTK_EV_INT_END, 8, "IE"},     {RTK_EV_ENABLE, 32, "ES"},
      {RTK_EV_DISABLE, 32, "DS"},  {RTK_EV_ENTER_IDLE, 32, "EI"}, {RTK_EV_LEAVE_IDLE, 32, "LI"},
  };
  for (size_t i = 0; i < sizeof events / sizeof events[0]; ++i)
    elog_describe_event(events[i].code, (uint32_t)display, events[i].type, 0, 0, events[i].name);
}
