/* Real-time mode: the CPU thread asks for SCHED_FIFO and locks the process's memory when
 * it may, and says once in its log what it did not get; ZPR_RT_CPU pins it to a CPU. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Below the kernel's own threads and below what a latency measurement usually takes. */
#define SIM_RT_PRIORITY 49

void sim_rt_setup(void) {
  uint32_t flags = 0, cpu = 0;
  struct sched_param sp = {.sched_priority = SIM_RT_PRIORITY};
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  if (rc == 0) flags |= ZPR_RT_FIFO;
  else
    sim_log("board %s: no real-time scheduling (SCHED_FIFO: %s); steps may be late on a busy host", sim_board_name(),
            strerror(rc));
  /* As pages are touched: locking the whole board memory up front would fault in all of it. */
  if (mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0) flags |= ZPR_RT_LOCKED;
  else sim_log("board %s: memory not locked (mlockall: %s)", sim_board_name(), strerror(errno));
  const char *pin = getenv(ZPR_RT_CPU_ENV);
  if (pin && *pin) {
    char *end = NULL;
    unsigned long n = strtoul(pin, &end, 10);
    cpu_set_t set;
    CPU_ZERO(&set);
    if (end && !*end && n < CPU_SETSIZE) CPU_SET(n, &set);
    if (end && !*end && n < CPU_SETSIZE && pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0) {
      flags |= ZPR_RT_PINNED;
      cpu = (uint32_t)n;
    } else {
      sim_log("board %s: cannot pin the CPU thread to CPU \"%s\"", sim_board_name(), pin);
    }
  }
  sim_ctl()->rt_cpu = cpu;
  sim_ctl()->rt_flags = flags;
}
