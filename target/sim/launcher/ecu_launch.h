/* The board launcher's VT6421 channels: per channel of a VT6421 slot the memory object
 * (zpr_vt6421_abi.h), and the slave process of each channel the description names. */
#ifndef ZPR_ECU_LAUNCH_H
#define ZPR_ECU_LAUNCH_H

#include <sys/types.h>

#include "zpr_bus_desc.h"

int ecu_launch_start(const char *basemod, const struct sim_bus_desc *d); /* 0, or -1 said on stderr */
int ecu_launch_is_slave(pid_t pid);                                      /* a slave that ended: forgotten, 1 */
void ecu_launch_stop(void);

#endif
