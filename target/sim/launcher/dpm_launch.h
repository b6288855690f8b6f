/* The board launcher's slave processors: dual-port memory objects and slave processes. */
#ifndef ZPR_DPM_LAUNCH_H
#define ZPR_DPM_LAUNCH_H

#include <sys/types.h>

#include "zpr_bus_desc.h"

int dpm_launch_start(const char *basemod, const struct sim_bus_desc *d); /* 0, or -1 said on stderr */
int dpm_launch_is_slave(pid_t pid);                                      /* a slave that ended: forgotten, 1 */
void dpm_launch_stop(void);                                              /* ends the slaves and removes their objects */

#endif
