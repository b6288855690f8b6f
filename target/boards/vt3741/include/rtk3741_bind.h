/* The VT3741 kernel's bind path: a task bound to a sub-entry of a service, and a task bound
 * to a channel of a module source behind a board service's line through the source's hook
 * package (the board entry runs the hook, a hooked service holds one entry per channel). */
#ifndef ZPR_RTK3741_BIND_H
#define ZPR_RTK3741_BIND_H

#include "rtk_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Grows the service's entries to hold the sub-entry, the later services' entries moved up
 * (their positions and the lines' owners follow); 1 ok, 0 out of memory or no service. */
int rtk_expand_mapping_table(int service, int subentry);

/* Binds the task (null: keep the entry's) to the sub-entry, the service defined as a
 * software service when it is new; runs the service's init function and installs its
 * real-time handler for mode 1. 0, RTK_BIND_NO_SERVICE, RTK_BIND_NO_MEMORY, or
 * RTK_BIND_INIT_FAILED when the init function fails. */
int rtk_bind_interrupt(int service, int subentry, rtk_task_struct *task, double sample_time, int mode, int ipi_number,
                       rtk_hook_fcn hook);

/* Binds the task to channel (from 1) of interrupt type `type` of the module on a board
 * service's line: the board service's sub-entry `type` runs the package's hook and names
 * the hooked service, which names the board service as its parent, before the task is
 * bound to the hooked service's sub-entry channel - 1. The hooked service is made once per
 * board entry. 0 and the hooked service in *hooked (may be null), RTK_BIND_NO_SERVICE when
 * no package serves the service and type, or the errors of rtk_bind_interrupt. */
int rtk3741_bind_hooked(int board_service, int type, int channel, rtk_task_struct *task, double sample_time, int mode,
                        int *hooked);

#ifdef __cplusplus
}
#endif
#endif
