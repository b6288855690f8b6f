/* The kernel's services, board-neutral: definition, binding, entries and their tasks,
 * idle and real-time mode. Each board type builds them from rtk_svc.c and gives the
 * vectors, the forwarding, the predefined services and rtk_initialize itself (rtk3626.c,
 * rtk3615.c); rtk3626.h and the board headers have the rest. */
#ifndef ZPR_RTK_SVC_H
#define ZPR_RTK_SVC_H

#include <stdint.h>

#include "rtk_entry.h"
#include "rtkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- initialisation and definition ---------------------------------------------------- */

int rtk_initialize(void); /* 1, or 0 on failure; once (each board's) */
int rtk_define_service(int service, int vector, rtk_vector_fcn idle_handler, rtk_entry_fcn enable,
                       rtk_entry_fcn disable, rtk_init_fcn init);
int rtk_get_new_service(void);
int rtk_bind_interrupt(int service, int subentry, rtk_task_struct *task, double sample_time, int mode, int ipi_number,
                       rtk_hook_fcn hook);
int rtk_expand_mapping_table(int service, int subentry);
double rtk_round_double(double value);

/* ---- entries -------------------------------------------------------------------------- */

int rtk_get_mapping_pos(int service, int subentry);
rtk_task_mapping_struct *rtk_get_mapping_table_entry_si(int service, int subentry, int subsubentry);
int rtk_get_hook_service(int service, int subentry);
int rtk_int_status_bit_clear(int service, int subentry, int subsubentry, int bits);
int rtk_int_status_bit_set(int service, int subentry, int subsubentry, int bits);
int rtk_get_subentry(int service, uint32_t bus_address, int number);
int *rtk_strip_subentry(int service, int *subentry);

int rtk_define_subint_mode(int service, int subentry, int flags);
int rtk_define_subint_mode_si(int service, int subentry, int subsubentry, int flags);
int rtk_define_idle_service(int service, int subentry);
int rtk_define_idle_interrupt(int service, int subentry, int subsubentry);
int rtk_subint_enable(int service, int subentry, int subsubentry);
int rtk_subint_disable(int service, int subentry, int subsubentry);

/* ---- tasks of entries ----------------------------------------------------------------- */

int rtk_suspend_task(int service, int subentry);
int rtk_activate_task(int service, int subentry);
int rtk_set_task_type(int service, int subentry, int subsubentry, int task_type, rtk_task_struct *reference,
                      double start_offset, int downsampling);
int rtk_task_scheduling_policy_set(int service, int subentry, int subsubentry, int policy);
int rtk_task_scheduling_policy_get(int service, int subentry, int subsubentry, int *policy);
int rtk_step_counter_set(int service, int subentry, int subsubentry, int count);
int rtk_step_counter_get(int service, int subentry, int subsubentry, int *count);
rtk_task_struct *rtk_get_task_pointer(int service, int subentry, int subsubentry);
double rtk_get_turnaround_time(int service, int subentry);
int rtk_get_ovc_counter(int service, int subentry);
int rtk_reset_ovc_counter(int service, int subentry);
void rtk_rate_scheduler(int service, int first_subentry);
rtk_task_struct *rtk_dispatch_int_and_register_task(int service, int subentry);
void rtk_dispatch_int(int service, int subentry);
int rtk_trigger_interrupt(int service, int subentry); /* 0, or 4 for a bad entry */

/* ---- modes and vectors ---------------------------------------------------------------- */

void rtk_enter_idle_mode(void);
void rtk_leave_idle_mode(void);
void rtk_enable_services(void);
void rtk_disable_services(void);
rtk_vector_fcn rtk_install_service_vector(int service, rtk_vector_fcn handler);
rtk_vector_fcn rtk_get_service_vector(int service);
void rtk_install_proper_int_handler(int service, int mode);

int rtk_service_enable_fcn(int position, int service);
int rtk_service_disable_fcn(int position, int service);
int rtk_softint_enable_fcn(int position, int service);
int rtk_softint_disable_fcn(int position, int service);

/* The kernel's event display "RTK" with its interrupt and mode events (initialisation). */
void rtk_describe_kernel_events(void);

/* ---- each board's --------------------------------------------------------------------- */

/* Forwards by the mode bits 1-4 to link ports 0-3 with the entry's IPI number. */
void rtk_entry_forward(const rtk_task_mapping_struct *e);

#ifdef __cplusplus
}
#endif
#endif
