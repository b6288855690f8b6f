/* Link port table and processor identity; a single board until the link set-up or the
 * multiprocessor start-up changes them. */
#include "vtvl.h"

struct vtvl_port atVlPort[4] = {
  { VTVL_NO_WINDOW, VTVL_PORT_NONE }, { VTVL_NO_WINDOW, VTVL_PORT_NONE },
  { VTVL_NO_WINDOW, VTVL_PORT_NONE }, { VTVL_NO_WINDOW, VTVL_PORT_NONE },
};

int torlib_num_cpus = 1;
int torlib_cpu_id = 0;
