/* The kernel's service tables and the steps every handler family takes with one entry of
 * the mapping table, free of any board's operations, so that the handler families of
 * each board type share them. rtk3626.h has the rest of the kernel's services. */
#ifndef ZPR_RTK_ENTRY_H
#define ZPR_RTK_ENTRY_H

#include "rtkit.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Entry flags. */
enum { RTK_F_BOUND = 1, RTK_F_REALTIME = 2, RTK_F_IDLE = 4, RTK_F_ENABLED = 8, RTK_F_INITIALISED = 16 };
/* Entry modes: bit 0 local release, bits 1-4 forward to link ports 0-3. */
enum { RTK_MODE_LOCAL = 1 };
/* Results. */
enum { RTK_BIND_NO_SERVICE = 1, RTK_BIND_NO_MEMORY = 2, RTK_BIND_INIT_FAILED = 3, RTK_BAD_ENTRY = 4 };

typedef int (*rtk_entry_fcn)(int position, int service);
typedef int (*rtk_init_fcn)(int service, int subentry, double sample_time);
typedef void (*rtk_hook_fcn)(int position);
/* A vector handler as the boards' vector tables hold it (some take the line). */
typedef void (*rtk_vector_fcn)();

typedef struct rtk_handler_descriptor_struct {
  int bound;
  int vector; /* -1: none */
  rtk_entry_fcn enable_fcn, disable_fcn;
  rtk_init_fcn init_fcn; /* may be null */
  int mode;              /* OR of the bindings' modes */
  int map_pos, map_count;
  rtk_vector_fcn idle_handler;
  double min_sample_time;
  int enabled_count;
  int parent_pos;
  double timer_b_period;
} rtk_handler_descriptor_struct;

typedef struct rtk_task_mapping_struct {
  rtk_task_struct *task; /* rtk_dummy_task while unbound */
  int mode;
  rtk_hook_fcn hook;
  int ipi_number;
  int flags;
  int linked_service; /* 0: none */
  int reload;
  int step_counter;
  int service;
} rtk_task_mapping_struct;

typedef struct rtk_interrupt_descriptor_struct {
  int first_pos;
  int service; /* -1: no service on this vector */
} rtk_interrupt_descriptor_struct;

typedef struct rtk_idle_data_struct {
  int service, subentry;
  rtk_vector_fcn saved_handler;
  int subsubentry; /* -1: none */
  rtk_hook_fcn saved_hook;
} rtk_idle_data_struct;

/* Tables. Entry pointers stay valid until a bind grows the mapping table; the tables are
 * replaced under the interrupt lock, so handlers never see a table being moved. */
extern rtk_handler_descriptor_struct *volatile rtk_handler_descriptor_table;
extern volatile int rtk_num_services;
extern rtk_task_mapping_struct *volatile rtk_task_mapping_table;
extern volatile int rtk_mapping_count;
extern rtk_interrupt_descriptor_struct *volatile rtk_interrupt_descriptor_table;
extern volatile int rtk_num_int_vectors;
extern rtk_idle_data_struct rtk_idle_data;
extern volatile int *rtk_status; /* 0 real-time, 1 idle */
extern int rtk_new_service;

/* The application frame's function, called in idle mode every reload-th interrupt of the
 * idle source; the kernel's own does nothing. */
void rtk_idle_function(void);

rtk_task_mapping_struct *rtk_get_mapping_table_entry(int service, int subentry);

/* Counts the entry's step counter down; 1 when it ran out (and was reloaded). A reload
 * below 1 releases at every call. */
int rtk_entry_count_down(rtk_task_mapping_struct *e);
/* The release: the hook with the position, or for a local entry the countdown and the
 * scheduler on its task. */
void rtk_entry_release(int position);
/* The idle release: countdown (hook and local bit aside) and rtk_idle_function. */
void rtk_entry_idle_release(int position);
/* 1 when the sub-entry of the service is the one idle mode runs on. */
int rtk_entry_is_idle_source(int service, int subentry);

#ifdef __cplusplus
}
#endif
#endif
