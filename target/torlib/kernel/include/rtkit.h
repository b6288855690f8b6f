/* Kernel tasks and the scheduler. A task is a function that the scheduler runs in the
 * interrupt that released it, on the interrupted stack, with interrupts enabled; a more
 * urgent release during the run nests another scheduler pass inside it. Tasks sit in
 * one list ordered by priority (0 most urgent, 128 the dummy task's); the released and
 * running tasks of one priority form a block that ends at rtk_end_of_ready_queue. */
#ifndef ZPR_RTKIT_H
#define ZPR_RTKIT_H

#include <stdint.h>

#include "vtstd.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTK_PRIORITIES 129
#define RTK_DUMMY_PRIORITY 128
#define RTK_TASK_NAME_SIZE 32

enum { RTK_IDLE = 0, RTK_READY = 1, RTK_RUNNING = 2, RTK_SUSPENDED = 3, RTK_SUSPEND_REQUESTED = 4 };
enum { RTK_OVC_COUNT = 0, RTK_OVC_CALL = 1, RTK_OVC_QUEUE = 2 };

/* Event-log codes of the kernel (category x 256 + number). */
enum {
  RTK_EV_TASK_START = 256,
  RTK_EV_TASK_END = 257,
  RTK_EV_TASK_RELEASED = 514,
  RTK_EV_OVERRUN = 1027,
  RTK_EV_DEADLINE = 1045,
  RTK_EV_INT_START = 2052,
  RTK_EV_INT_END = 2053,
  RTK_EV_ENABLE = 4102,
  RTK_EV_DISABLE = 4103,
  RTK_EV_ENTER_IDLE = 4104,
  RTK_EV_LEAVE_IDLE = 4105
};

typedef struct rtk_task_struct rtk_task_struct;
typedef void (*rtk_task_fcn)(rtk_task_struct *task);

struct rtk_task_struct {
  int task_id;
  rtk_task_fcn task_fcn;
  int priority;
  volatile int state;
  rtk_task_struct *next, *prev;
  int ovc_type;
  rtk_task_fcn ovc_fcn;
  int ovc_repeat;
  int ovc_max;
  int ovc_counter;
  double sample_time;
  int rate_divisor, rate_counter;
  double turnaround_time;
  double *turnaround_time_ptr;
  ts_timestamp_struct trigger_time;
  uint32_t user_data;
  rtk_task_struct *release_task;
  int task_type;
  rtk_task_struct *reference_task;
  double task_calls;
  double *task_calls_ptr;
  ts_timestamp_struct absolute_time;
  double start_offset;
  char *task_name;  /* RTK_TASK_NAME_SIZE bytes, always terminated */
  int elog_display; /* -1: none */
  void *dlv_event;
  double idle_calls;
  rtk_task_fcn dlv_fcn;
  int dlv_counter;
  int scheduling_policy; /* 0 first released first; else last released first */
};

extern rtk_task_struct *rtk_task_list;
extern rtk_task_struct **rtk_end_of_ready_queue; /* RTK_PRIORITIES entries */
extern rtk_task_struct *volatile rtk_hp_registered_task;
extern rtk_task_struct *volatile rtk_current_task;
extern rtk_task_struct *rtk_dummy_task;
extern volatile int rtk_overrun_flag;
extern void (*rtk_background_enter_hook_fcn_pointer)(void);
extern void (*rtk_background_leave_hook_fcn_pointer)(void);
extern double rtk_sys_time_per_tic;
/* Cancels a task's pending deadline event; the interval timer installs it. */
extern void (*rtk_it_event_cancel_hook)(void *event);

/* ---- lifecycle and release ----------------------------------------------------------- */

/* Null when memory runs out or the priority is outside 0..128. */
rtk_task_struct *rtk_create_task(rtk_task_fcn fcn, int priority, int ovc_type, rtk_task_fcn ovc_fcn, int ovc_max,
                                 uint32_t user_data);
int rtk_global_data_initialize(void);
rtk_task_struct *rtk_register_task(rtk_task_struct *task);
void rtk_scheduler(rtk_task_struct *task);
void rtk_reset_scheduling(void);
void rtk_reset_tasks(void);
void rtk_setup_overrun_handling(rtk_task_struct *task, int ovc_type, rtk_task_fcn ovc_fcn, int ovc_max);
void rtk_default_overrun_fcn(rtk_task_struct *task);
int rtk_overrun_flag_get(void);
void rtk_overrun_flag_set(void);
void rtk_overrun_flag_clear(void);
int rtk_task_name_set(rtk_task_struct *task, const char *label);
void rtk_background_enter_hook_fcn_set(void (*fcn)(void));
void rtk_background_leave_hook_fcn_set(void (*fcn)(void));
void rtk_task_list_print(const char *title);
uint32_t rtk_read_system_timer(void);
void rtk_start_system_timer(void);

void rtk_dummy_task_fcn(rtk_task_struct *task);
void rtk_dummy_ovc_fcn(rtk_task_struct *task);
int rtk_dummy_fcn(void);
void rtk_dummy_void_fcn(void);

/* Checks the list and the ready blocks; RTK_LIST_OK when sound, else the code of the
 * first fault found (tests and diagnostics). */
enum {
  RTK_LIST_OK = 0,
  RTK_LIST_BAD_LINKS = -1,    /* a back link is wrong, or the list is longer than the tasks made */
  RTK_LIST_BAD_ORDER = -2,    /* a priority out of range or out of order */
  RTK_LIST_BAD_BLOCK = -3,    /* a priority's ready tasks do not stand together */
  RTK_LIST_BAD_BLOCK_END = -4 /* a ready block's end pointer does not name its last task */
};
int rtk_task_list_check(void);

/* ---- accessors ------------------------------------------------------------------------ */

double rtk_current_task_turnaround_time_get(void);
int rtk_current_task_priority_get(void);
int rtk_current_task_task_id_get(void);
int rtk_current_task_ovc_type_get(void);
int rtk_current_task_ovc_counter_get(void);
int rtk_current_task_ovc_repeat_get(void);
int rtk_current_task_ovc_max_get(void);
const char *rtk_current_task_task_name_get(void);
double rtk_current_task_task_calls_get(void);
ts_timestamp_struct *rtk_current_task_trigger_time_ptr_get(void);
ts_timestamp_struct *rtk_current_task_absolute_time_ptr_get(void);
int rtk_current_task_dlv_counter_get(void);
int rtk_task_ovc_type_get(const rtk_task_struct *task);
void rtk_task_ovc_type_set(rtk_task_struct *task, int type);
uint32_t rtk_task_user_data_get(const rtk_task_struct *task);
void rtk_task_user_data_set(rtk_task_struct *task, uint32_t word);
const char *rtk_task_task_name_get(const rtk_task_struct *task);
double rtk_task_task_calls_get(const rtk_task_struct *task);
void rtk_task_infopointer_set(rtk_task_struct *task, int type, double *pointer);

#ifdef __cplusplus
}
#endif
#endif
