/* The VT3741 kernel's modes: the idle source (a service's sub-entry, or a channel of a
 * module source behind a board entry's hook), idle mode entered and left, and the bound
 * services switched on and off for the mode in force. */
#ifndef ZPR_RTK3741_MODE_H
#define ZPR_RTK3741_MODE_H

#include "rtk_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 0, or RTK_BAD_ENTRY when the entry (or the linked service's channel) is not bound. */
int rtk_define_idle_service(int service, int subentry);
int rtk_define_idle_interrupt(int service, int subentry, int subsubentry);
/* Entering idle mode installs the idle source's idle handler on its line and, for a
 * hooked idle source, puts the board entry on its package's idle hook; leaving restores
 * both. Entries are enabled or disabled by their idle and real-time marks. */
void rtk_enter_idle_mode(void);
void rtk_leave_idle_mode(void);
void rtk_enable_services(void);
void rtk_disable_services(void);

#ifdef __cplusplus
}
#endif
#endif
