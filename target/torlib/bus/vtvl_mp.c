/* The multiprocessor system of a single board: one processor, which is always in step
 * with itself. A system of several processors needs the link driver. */
#include "vtvl.h"

#include <stdlib.h>

#include "vtmsg.h"

int vtvl_mp_connections[1] = {-1};

void vt3626_mp_optional_cpu_reduce(int count, const int *topology, const int *kinds) {
  (void)count;
  (void)topology;
  (void)kinds; /* no optional-processor section without links */
}

int vt3626_mp_init(int count, int own, const int *topology, double period, double timeout_s, int retries) {
  (void)topology;
  (void)period;
  (void)timeout_s;
  (void)retries;
  if (count > 1) {
    msg_error_printf(5, 0, "vt3626_mp_init(): %d processors need board-to-board links, which this image lacks.", count);
    exit(1);
  }
  torlib_num_cpus = 1;
  (void)own;
  torlib_cpu_id = 0;
  return 0;
}

void vt3626_mp_synchronize(void) {}
