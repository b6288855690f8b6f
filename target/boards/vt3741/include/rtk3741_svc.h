/* The VT3741's kernel services: the service tables of the unit's kernel, the service
 * numbers derived from the 32 interrupt descriptors, the service packages per kind of
 * interrupt source, the lookup of a module's service and the interval-timer counter. */
#ifndef ZPR_RTK3741_SVC_H
#define ZPR_RTK3741_SVC_H

#include <stdint.h>

#include "rtk3741.h"
#include "rtk_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  RTK3741_SVC_INTERVAL = 1,
  RTK3741_SVC_DEC = 2,
  RTK3741_SVC_BOARD24 = 23,
  RTK3741_SVC_BYP_ETH = 106,
  RTK3741_SERVICES = 107
};

/* What the unit's descriptor carries beside the kernel's common fields. */
typedef struct rtk3741_service_ext {
  int package; /* -1: none */
  void *receiver, *receiver2, *word_receiver;
  int parent_service;
  rtk_hook_fcn idle_hook; /* a hooked service's: its package's hook for idle mode */
} rtk3741_service_ext;
extern rtk3741_service_ext *volatile rtk3741_service_ext_table; /* rtk_num_services entries */

typedef struct rtk_service_package_struct {
  rtk_vector_fcn realtime_handler, idle_handler;
  rtk_entry_fcn enable_fcn, disable_fcn;
  rtk_init_fcn init_fcn;
} rtk_service_package_struct;
extern rtk_service_package_struct *rtk_service_package;
extern int rtk_num_service_packages;

/* Rows: board, CAN, UART, ECU bit-based, ECU external; 0 where a descriptor has none. */
extern const int rtk_service_number_table[5][32];

int rtk_default_enable_fcn(int position, int service);
int rtk_default_disable_fcn(int position, int service);
void rtk_empty_idle_fcn(void);
/* Grows the table to the service when needed (new descriptors at the defaults) and sets
 * line and functions (null: the defaults); 1 ok, 0 out of memory. */
int rtk3741_define_service(int service, int vector, rtk_vector_fcn idle, rtk_entry_fcn enable, rtk_entry_fcn disable,
                           rtk_init_fcn init);
/* Gives a service count mapping entries at the end of the table, unbound (the dummy task
 * null, reload 1); its mapping position is the first. 1 ok, 0 out of memory. */
int rtk3741_service_entries(int service, int count);
void rtk3741_services_reset(void); /* frees the tables (tests) */

int rtk_define_service_package(int number, rtk_vector_fcn realtime, rtk_vector_fcn idle, rtk_entry_fcn enable,
                               rtk_entry_fcn disable, rtk_init_fcn init);
/* The functions of the line-bound services (the interval timer's among them) and the CAN
 * and UART callbacks, set by their families before the predefined services are defined
 * (rtk3741_families_set, rtk3741_uart_family_set). */
typedef struct rtk3741_family {
  rtk_vector_fcn realtime_handler, idle_handler;
  rtk_entry_fcn enable_fcn, disable_fcn;
  rtk_init_fcn init_fcn;
} rtk3741_family;
extern rtk3741_family rtk3741_interval_family, rtk3741_dec_family, rtk3741_byp_eth_family, rtk3741_can_family,
    rtk3741_uart_family;

int rtk_define_krbx_service(int service, int descriptor);
int rtk_init_predefined_services(void);
/* The package a board service gets for a module (type, variant, its i-th line). */
int rtk3741_package_of(uint16_t type, uint16_t variant, unsigned i);
int rtk_get_service(uint16_t module_class, uint16_t variant, int number, int interrupt);
const char *rtk3741_class_name(uint16_t module_class);

/* Re-arming of interval-timer events when an entry is enabled: the period in counter ticks
 * (0 when the task has no sample time or the entry no reload: nothing to re-arm), and the
 * next due time, at least two periods after the old one and not behind the counter, on
 * the counter's 32-bit circle. */
uint32_t rtk3741_it_period_ticks(double sample_time, int reload, double tics_per_second);
uint32_t rtk3741_it_rearm_due(uint32_t due, uint32_t now, uint32_t period);

/* The next number for a service made at run time (hooked services), from 107 on. */
int rtk_get_new_service(void);

uint32_t rtk_it_timer_get(void);
void rtk_it_timer_set_abs(uint32_t value);

#ifdef __cplusplus
}
#endif
#endif
