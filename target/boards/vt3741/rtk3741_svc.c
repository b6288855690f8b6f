/* VT3741 kernel services: the unit's service tables and the services of its lines. */
#include "rtk3741_svc.h"
#include "rtk3741_fam.h"

#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"

rtk_handler_descriptor_struct *volatile rtk_handler_descriptor_table;
volatile int rtk_num_services;
rtk_task_mapping_struct *volatile rtk_task_mapping_table;
volatile int rtk_mapping_count;
static rtk_interrupt_descriptor_struct vectors[32];
rtk_interrupt_descriptor_struct *volatile rtk_interrupt_descriptor_table = vectors;
volatile int rtk_num_int_vectors = 32;
rtk_idle_data_struct rtk_idle_data = {0, 0, NULL, -1, NULL};
static volatile int status_word;
volatile int *rtk_status = &status_word;
int rtk_new_service = RTK3741_SERVICES;
rtk3741_service_ext *volatile rtk3741_service_ext_table;
rtk_service_package_struct *rtk_service_package;
int rtk_num_service_packages;
rtk3741_family rtk3741_interval_family, rtk3741_dec_family, rtk3741_byp_eth_family, rtk3741_can_family,
    rtk3741_uart_family;

/* Descriptors 5 to 24 get twenty consecutive numbers starting at first; the other twelve columns
   stay 0, which rtk_get_service takes as no service. */
#define ROW(first)                                                                                                     \
  {                                                                                                                    \
    0, 0, 0, 0, 0, (first), (first) + 1, (first) + 2, (first) + 3, (first) + 4, (first) + 5, (first) + 6, (first) + 7, \
        (first) + 8, (first) + 9, (first) + 10, (first) + 11, (first) + 12, (first) + 13, (first) + 14, (first) + 15,  \
        (first) + 16, (first) + 17, (first) + 18, (first) + 19, 0, 0, 0, 0, 0, 0, 0                                    \
  }
/* Row from row_of(), column is the descriptor. The rows must agree with rtk_define_krbx_service:
   descriptor 7 gives 27 in row 1 (20 + 7), 47 in row 2 (40 + 7), 68 in row 3 (61 + 7) and 88 in
   row 4 (81 + 7). */
const int rtk_service_number_table[5][32] = {
    {0, 0, 0, 0, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 23, 0, 0, 0, 0, 0, 0, 0},
    ROW(25),
    ROW(45),
    ROW(66),
    ROW(86)};

int rtk_default_enable_fcn(int position, int service) {
  (void)service;
  /* The position is an index into the whole mapping table, not a subentry of the service, and is
     not checked here. */
  rtk_task_mapping_table[position].flags |= RTK_F_ENABLED;
  return 0;
}

int rtk_default_disable_fcn(int position, int service) {
  (void)service;
  rtk_task_mapping_table[position].flags &= ~RTK_F_ENABLED;
  return 0;
}

/* Stands in wherever no idle handler is given, so a defined service always has one to call. */
void rtk_empty_idle_fcn(void) {}
void rtk_idle_function(void) __attribute__((weak));
void rtk_idle_function(void) {}

/* The pointer is good only until rtk3741_service_entries next moves the table; an unknown service
   or a subentry outside its range gives NULL. */
rtk_task_mapping_struct *rtk_get_mapping_table_entry(int service, int subentry) {
  if (service < 0 || service >= rtk_num_services) return NULL;
  const rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  return subentry >= 0 && subentry < d->map_count ? &rtk_task_mapping_table[d->map_pos + subentry] : NULL;
}

/* Only hands out the number; the table row comes from rtk3741_define_service. */
int rtk_get_new_service(void) { return rtk_new_service++; }

int rtk_dispatch_int(int service) {
  return service >= 0 && service < rtk_num_services ? rtk_handler_descriptor_table[service].map_pos : 0;
}

/* ---- tables -------------------------------------------------------------------------------- */

static int grow(int service) {
  if (service < rtk_num_services) return 1;
  int n = service + 1;
  rtk_handler_descriptor_struct *d = realloc(rtk_handler_descriptor_table, (size_t)n * sizeof *d);
  if (!d) return 0;
  /* Stored at once, because realloc may have released the old block. If the second realloc fails,
     the count is unchanged and both tables still hold the old rows. */
  rtk_handler_descriptor_table = d;
  rtk3741_service_ext *x = realloc(rtk3741_service_ext_table, (size_t)n * sizeof *x);
  if (!x) return 0;
  rtk3741_service_ext_table = x;
  /* Also fills skipped numbers: defining service 27 with ten rows present gives 10 to 26 the
     defaults, with no vector and no package. */
  for (int s = rtk_num_services; s < n; ++s) {
    d[s] = (rtk_handler_descriptor_struct){.vector = -1,
                                           .enable_fcn = rtk_default_enable_fcn,
                                           .disable_fcn = rtk_default_disable_fcn,
                                           .idle_handler = rtk_empty_idle_fcn,
                                           .min_sample_time = DBL_MAX};
    x[s] = (rtk3741_service_ext){.package = -1};
  }
  /* Raised last, so lookups bounded by the count do not see a row before it is filled. */
  rtk_num_services = n;
  return 1;
}

/* Defining a service again replaces its vector and handlers but keeps its mapping range. Missing
   handlers get defaults, except init_fcn, which may stay NULL. */
int rtk3741_define_service(int service, int vector, rtk_vector_fcn idle, rtk_entry_fcn enable, rtk_entry_fcn disable,
                           rtk_init_fcn init) {
  if (service < 0 || !grow(service)) return 0;
  rtk_handler_descriptor_struct *d = &rtk_handler_descriptor_table[service];
  d->vector = vector;
  d->idle_handler = idle ? idle : rtk_empty_idle_fcn;
  d->enable_fcn = enable ? enable : rtk_default_enable_fcn;
  d->disable_fcn = disable ? disable : rtk_default_disable_fcn;
  d->init_fcn = init;
  return 1;
}

/* Appends the entries at the end of the shared table: with 10 entries present, a count of 4 gives
   map_pos 10 and entries 10 to 13. A second call for the same service points it at the new range
   instead of extending the old one. */
int rtk3741_service_entries(int service, int count) {
  if (service < 0 || service >= rtk_num_services || count < 0) return 0;
  int n = rtk_mapping_count + count;
  /* At least one element is requested, since realloc with size zero may return NULL and would look
     like a failure. */
  rtk_task_mapping_struct *m = realloc(rtk_task_mapping_table, (size_t)(n ? n : 1) * sizeof *m);
  if (!m) return 0;
  for (int i = rtk_mapping_count; i < n; ++i)
    m[i] = (rtk_task_mapping_struct){.reload = 1, .step_counter = 1, .service = service};
  rtk_task_mapping_table = m;
  rtk_handler_descriptor_table[service].map_pos = rtk_mapping_count;
  rtk_handler_descriptor_table[service].map_count = count;
  rtk_mapping_count = n;
  return 1;
}

void rtk3741_services_reset(void) {
  free(rtk_handler_descriptor_table);
  free(rtk3741_service_ext_table);
  free(rtk_task_mapping_table);
  free(rtk_service_package);
  /* The pointers must be NULL again so that the next realloc starts a new block. The vector table
     is static and is only marked free of services. */
  rtk_handler_descriptor_table = NULL;
  rtk3741_service_ext_table = NULL;
  rtk_task_mapping_table = NULL;
  rtk_service_package = NULL;
  rtk_num_services = rtk_mapping_count = rtk_num_service_packages = 0;
  rtk_new_service = RTK3741_SERVICES;
  for (int v = 0; v < 32; ++v) vectors[v] = (rtk_interrupt_descriptor_struct){.first_pos = 0, .service = -1};
}

int rtk_define_service_package(int number, rtk_vector_fcn realtime, rtk_vector_fcn idle, rtk_entry_fcn enable,
                               rtk_entry_fcn disable, rtk_init_fcn init) {
  if (number < 0) return 0;
  if (number >= rtk_num_service_packages) {
    rtk_service_package_struct *p = realloc(rtk_service_package, (size_t)(number + 1) * sizeof *p);
    if (!p) return 0;
    /* realloc leaves the added part undefined; zeroed gaps give NULL handlers, which
       define_package turns into defaults. */
    memset(p + rtk_num_service_packages, 0, (size_t)(number + 1 - rtk_num_service_packages) * sizeof *p);
    rtk_service_package = p;
    rtk_num_service_packages = number + 1;
  }
  rtk_service_package[number] = (rtk_service_package_struct){realtime, idle, enable, disable, init};
  return 1;
}

/* ---- the services of the lines ------------------------------------------------------------- */

static int define_family(int service, int line, const rtk3741_family *f) {
  /* The handlers are copied, so a family has to be filled in before its service is defined; later
     changes to it do not reach the table. */
  return rtk3741_define_service(service, line, f->idle_handler, f->enable_fcn, f->disable_fcn, f->init_fcn);
}

static int define_package(int service, int line, int package) {
  const rtk_service_package_struct *p =
      package >= 0 && package < rtk_num_service_packages ? &rtk_service_package[package] : NULL;
  if (!rtk3741_define_service(service, line, p ? p->idle_handler : NULL, p ? p->enable_fcn : NULL,
                              p ? p->disable_fcn : NULL, p ? p->init_fcn : NULL))
    return 0;
  /* The package number is kept even if no such package exists; the service then runs with the
     default handlers. */
  rtk3741_service_ext_table[service].package = package;
  return 1;
}

static void copy_receivers(int service, unsigned descriptor) {
  const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)descriptor);
  /* The extension row must already exist, so the service is defined before its receivers are
     copied. */
  rtk3741_service_ext *x = &rtk3741_service_ext_table[service];
  x->receiver = d->receiver;
  x->receiver2 = d->receiver2;
  x->word_receiver = d->word_receiver;
}

/* Here i counts the earlier descriptors with the same type and variant. For type 48 variant 3, the
   third and fourth (i of 2 and 3) get package 1; for its other variants only the first gets
   package 2. */
int rtk3741_package_of(uint16_t type, uint16_t variant, unsigned i) {
  switch (type) {
    case 368:
    case 112: return 1;
    case 16: return variant == 4 ? 1 : 0;
    case 48:
      if (variant == 3) return i == 2 || i == 3 ? 1 : 0;
      return i == 0 ? 2 : 0;
    default: return 0;
  }
}

int rtk_define_krbx_service(int service, int descriptor) {
  if (descriptor < 5 || descriptor > 24) return 0;
  const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)descriptor);
  unsigned i = 0;
  for (int j = 0; j < descriptor; ++j) {
    const VtIntDescriptor *o = vt3741_get_int_descriptor_ptr((uint16_t)j);
    if (o->module_type == d->module_type && o->variant == d->variant) ++i;
  }
  /* One line carries two services here, and the service argument is not used: descriptor 7 defines
     27 and 47. */
  if (d->module_type == 64) {
    if (!define_family(20 + descriptor, descriptor, &rtk3741_can_family)) return 0;
    return define_family(40 + descriptor, descriptor, &rtk3741_uart_family);
  }
  /* Three services share this line: the one passed in, plus 61 and 81 above the descriptor number,
     each with its own package. */
  if (d->module_type == 80) {
    if (!define_package(service, descriptor, 3) || !define_package(61 + descriptor, descriptor, 1) ||
        !define_package(81 + descriptor, descriptor, 0))
      return 0;
    copy_receivers(61 + descriptor, (unsigned)descriptor);
    copy_receivers(81 + descriptor, (unsigned)descriptor);
    return 1;
  }
  return define_package(service, descriptor, rtk3741_package_of(d->module_type, d->variant, i));
}

int rtk_init_predefined_services(void) {
  if (!define_family(RTK3741_SVC_INTERVAL, 1, &rtk3741_interval_family)) return 0;
  copy_receivers(RTK3741_SVC_INTERVAL, 1);
  if (!define_family(RTK3741_SVC_DEC, 0, &rtk3741_dec_family)) return 0;
  copy_receivers(RTK3741_SVC_DEC, 0);
  if (vt3741_is_newer_hw()) {
    if (!define_family(RTK3741_SVC_BYP_ETH, 31, &rtk3741_byp_eth_family)) return 0;
    copy_receivers(RTK3741_SVC_BYP_ETH, 31);
  }
  (void)rtk_init_service_packages();
  /* define_package copies handlers from the package table as it stands, so the packages have to be
     set up before this loop. */
  for (int d = 5; d <= 24; ++d) {
    int s = d == 24 ? RTK3741_SVC_BOARD24 : d - 2;
    if (!rtk_define_krbx_service(s, d)) return 0;
    /* For module type 64 the call above does not define s itself, yet the receivers are still
       stored in its row. */
    if (s < rtk_num_services) copy_receivers(s, (unsigned)d);
  }
  return 1;
}

/* ---- lookup -------------------------------------------------------------------------------- */

const char *rtk3741_class_name(uint16_t c) {
  switch (c) {
    case 0: return "NONE";
    case 16: return "ADC";
    case 32: return "DAC";
    case 48: return "DIO";
    case 64: return "CAN";
    case 80: return "ECU";
    case 96: return "IP";
    case 112: return "FPGA";
    case 255: return "EXT";
    case 320: return "UART";
    case 336: return "ECU Bit-based";
    case 592: return "ECU external";
    default: return "UNKNOWN";
  }
}

/* Uses the full class, unlike the search in rtk_get_service, which compares low bytes: 320 finds
   the descriptors of class 64, and 336 and 592 those of class 80. The row then tells these
   services apart. */
static int row_of(uint16_t c) {
  switch (c) {
    case 592: return 4;
    case 336: return 3;
    case 320: return 2;
    case 64: return 1;
    default: return 0;
  }
}

int rtk_get_service(uint16_t c, uint16_t variant, int number, int interrupt) {
  if (c == 1) return RTK3741_SVC_BYP_ETH;
  int service = 0;
  for (unsigned j = 0; j < 32; ++j) {
    const VtIntDescriptor *d = vt3741_get_int_descriptor_ptr((uint16_t)j);
    if ((d->module_type & 0xFFu) != (c & 0xFFu) || d->variant != variant || d->instance != interrupt) continue;
    /* Module numbers count from 1 while the caller's number counts from 0. */
    if (vt3741_get_current_module_number(c, variant, d->slot) - 1 != number) continue;
    service = rtk_service_number_table[row_of(c)][j];
    break;
  }
  /* Reached when nothing matched, and also when the matching descriptor has a 0 in its table row. */
  if (service == 0) {
    char text[160];
    snprintf(text, sizeof text, "rtk_get_service(): Can't find an interrupt %d of module class %s type %d number %d!",
             interrupt, rtk3741_class_name(c), variant, number);
    vt3741_msg_error(23, 100, text);
    vt3741_exit(1);
  }
  return service;
}

/* ---- interval-timer re-arming ---------------------------------------------------------- */

uint32_t rtk3741_it_period_ticks(double sample_time, int reload, double tics_per_second) {
  /* Written as negated comparisons so that NaN is rejected too; 0 tells rtk3741_it_rearm_due to
     leave the due time alone. */
  if (!(sample_time > 0.0) || reload <= 0 || !(tics_per_second > 0.0)) return 0;
  double p = sample_time / reload * tics_per_second;
  /* Limited before the cast, because converting a double beyond the 32-bit range is undefined. An
     ordinary case: 0.001 s, reload 2 and 1000000 tics a second give 500. */
  if (p >= 4294967295.0) return 0xFFFFFFFFu;
  return p < 1.0 ? 1u : (uint32_t)p; /* below one tick still moves on */
}

/* Differences are signed: a due time just before the counter's wrap and a counter just
 * after it are close, not four billion ticks apart. */
uint32_t rtk3741_it_rearm_due(uint32_t due, uint32_t now, uint32_t period) {
  if (period == 0) return due;
  int32_t late = (int32_t)(now - due);
  uint32_t behind = late > 0 ? (uint32_t)late : 0;
  /* Moves by whole periods, so the due times keep their phase. Due 1000, now 1250 and period 100:
     250 behind is 2 periods, plus 2 makes 4, giving 1400, more than one period ahead. A timer that
     is not late moves on by two periods. */
  uint32_t t = due + period * (behind / period + 2u);
  while ((int32_t)(t - now) < 0) t += period;
  return t;
}

/* ---- the interval-timer counter ------------------------------------------------------------ */

uint32_t rtk_it_timer_get(void) {
  /* The counter is read as two 16-bit halves under the lock, so no interrupt handler can come
     between them; the fence keeps the reads ahead of the unlock. */
  uint32_t status = vt3741_lock();
  uint32_t low = sim_reg_read16(VT3741_TMR_LOW);
  uint32_t high = sim_reg_read16(VT3741_TMR_HIGH);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  vt3741_unlock(status);
  return high << 16 | low;
}

void rtk_it_timer_set_abs(uint32_t value) {
  uint32_t status = vt3741_lock();
  /* The compare value is split, 0x00012345 going out as 0x2345 and then 0x0001. The lock keeps a
     handler from setting its own value between the halves. */
  sim_reg_write16(VT3741_TMR_CMP_LOW, (uint16_t)value);
  sim_reg_write16(VT3741_TMR_CMP_HIGH, (uint16_t)(value >> 16));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  vt3741_unlock(status);
}
