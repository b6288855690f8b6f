/* Real-time idle: from a lead time before the next due time the CPU thread stays on its
 * CPU and polls what can wake it (the clock, pending lines, the doorbell, run requests),
 * because a host CPU that halts before the release is resumed late. ZPR_RT_IDLE=lead:<µs>
 * sets the lead, ZPR_RT_IDLE=sleep turns the poll off. The poll gives way whenever others
 * need the CPU: while the host's run queues are full it sleeps as before, and when the
 * kernel took the CPU from it during a poll (throttled, or a thread above it) it does not
 * poll for a while, so it never drives the kernel to throttle real-time threads. */
#define _GNU_SOURCE
#include "sim_internal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define SIM_RT_LEAD_NS 200000ull        /* default lead */
#define SIM_RT_LEAD_MAX_NS 10000000ull  /* a longer lead is refused */
#define SIM_RT_PAST_NS 50000ull         /* how long past the due time the signal is waited for */
#define SIM_RT_BACKOFF_NS 100000000ull  /* no poll for this long after the kernel took the CPU */

static struct {
  int ready;
  uint64_t lead;
  int loadavg;
  long cpus;
  uint64_t quiet_until;
} idle = {.loadavg = -1};

static void idle_setup(void) {
  idle.ready = 1;
  idle.lead = SIM_RT_LEAD_NS;
  const char *v = getenv("ZPR_RT_IDLE");
  if (v && strcmp(v, "sleep") == 0) {
    idle.lead = 0;
  } else if (v && strncmp(v, "lead:", 5) == 0) {
    char *end = NULL;
    unsigned long long us = strtoull(v + 5, &end, 10);
    if (end != v + 5 && !*end && us <= SIM_RT_LEAD_MAX_NS / 1000) idle.lead = us * 1000ull;
    else
      sim_log("board %s: ZPR_RT_IDLE \"%s\" not understood; lead %llu us", sim_board_name(), v, SIM_RT_LEAD_NS / 1000);
  } else if (v && *v) {
    sim_log("board %s: ZPR_RT_IDLE \"%s\" not understood; lead %llu us", sim_board_name(), v, SIM_RT_LEAD_NS / 1000);
  }
  idle.cpus = sysconf(_SC_NPROCESSORS_ONLN);
  idle.loadavg = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
}

/* Runnable threads of the whole host (ours among them) at least as many as its CPUs. */
static int host_full(void) {
  if (idle.loadavg < 0 || idle.cpus < 1) return 1;
  char buf[128];
  ssize_t n = pread(idle.loadavg, buf, sizeof buf - 1, 0);
  if (n <= 0) return 1;
  buf[n] = 0;
  const char *p = buf;
  for (int field = 0; field < 3 && p; field++) {
    p = strchr(p, ' ');
    if (p) p++;
  }
  if (!p) return 1;
  return strtol(p, NULL, 10) >= idle.cpus;
}

static long taken_away(void) {
  struct rusage ru;
  return getrusage(RUSAGE_THREAD, &ru) == 0 ? ru.ru_nivcsw : 0;
}

uint64_t sim_rt_idle_lead(void) {
  if (!idle.ready) idle_setup();
  return idle.lead;
}

int sim_rt_idle_poll(uint64_t due, volatile uint32_t *doorbell, uint32_t bell) {
  if (!sim_rt_idle_lead()) return 0;
  uint64_t now = sim_mono_ns();
  if (now >= due || now < idle.quiet_until || host_full()) return 0;
  long before = taken_away();
  uint64_t entries = sim_cpu_entries();
  while (now <= due + SIM_RT_PAST_NS) {
    if (__atomic_load_n(doorbell, __ATOMIC_ACQUIRE) != bell || sim_run_pending()) break;
    if (sim_cpu_entries() != entries || (sim_intc_asserted() && sim_irq_enabled())) break;
    __builtin_ia32_pause();
    now = sim_mono_ns();
  }
  if (taken_away() != before) idle.quiet_until = now + SIM_RT_BACKOFF_NS;
  return 1;
}
