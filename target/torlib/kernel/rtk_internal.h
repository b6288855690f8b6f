/* What the kernel's task and service modules share beyond the public interface. */
#ifndef ZPR_RTK_INTERNAL_H
#define ZPR_RTK_INTERNAL_H

#include "rtkit.h"

/* State changes of rtk_suspend_task and rtk_activate_task; 1 when the state changed. */
int rtk_task_suspend(rtk_task_struct *task);
int rtk_task_activate(rtk_task_struct *task);

#endif
