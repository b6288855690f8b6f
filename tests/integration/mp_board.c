/* A board image for the multiprocessor start across boards and cores: three processors,
 * processor 0 on a board of its own joined by a fibre (its port 1) to port 2 of processor
 * 1, which shares a two-core board with processor 2 (virtual link, port 0 on both). Each
 * process runs the frame's order: optional members, vt3626_mp_init, the start barrier;
 * then it reports and stays until the host's stop request.
 *   MP_CPUS       processor of each core ("0", "1,2")
 *   MP_KINDS      membership kinds (default "2,2,2")
 *   MP_TIMEOUT, MP_ATTEMPTS   what vt3626_mp_init is given (default 10 s, 6)
 *   MP_WAIT_SECTION  wait (30 s at most) for the host to write the optional-member section
 *   MP_MASTER_DELAY  seconds processor 0 waits before the barrier
 *   MP_TRIGGERS      pass trigger words along the routing tree after the start */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "hsvc_routing.h"
#include "init3626.h"
#include "ktest_boot.h"
#include "vtmsg.h"
#include "vtvl3626.h"
#include "vtvl_mp.h"
#include "zpr_base.h"
#include "zpr_sim.h"

#define N VTVL_NONE
static const int topology[3 * 8] = {
    N, N, 1, 2, N, N, N, N, /* processor 0: port 1 to processor 1, port 2 */
    2, 0, N, N, 0, 1, N, N, /* processor 1: port 0 to processor 2, port 2 to processor 0 */
    1, 0, N, N, N, N, N, N, /* processor 2: port 0 to processor 1 */
};

static unsigned long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (unsigned long long)t.tv_sec * 1000000000ull + (unsigned long long)t.tv_nsec;
}

static int nth(const char *list, unsigned n, int fallback) {
  if (!list) return fallback;
  for (unsigned i = 0; i < n; i++) {
    list = strchr(list, ',');
    if (!list) return fallback;
    list++;
  }
  return atoi(list);
}

int main(void) {
  ktest_boot();
  const int cpu = nth(getenv("MP_CPUS"), (unsigned)sim_core_id(), 0);
  *vt3626_cfg_word(VT3626_CFG_SERIAL_NUMBER) = 100u + (uint32_t)cpu;
  vt3626_vl_init();
  vt3626_vl_scanner_init(4376);
  if (getenv("MP_WAIT_SECTION")) {
    unsigned long long until = now_ns() + 30000000000ull;
    while (*vt3626_cfg_word(VTVL_MP_OPT_SECTION + VTVL_MP_OPT_HOST_VALID) != VTVL_MP_OPT_HOST_VALID_WORD &&
           now_ns() < until)
      usleep(1000);
  }
  int t[3 * 8], kinds[3];
  memcpy(t, topology, sizeof t);
  for (unsigned i = 0; i < 3; i++) kinds[i] = nth(getenv("MP_KINDS"), i, 2);
  vt3626_mp_optional_cpu_reduce(3, t, kinds);
  const double timeout = getenv("MP_TIMEOUT") ? atof(getenv("MP_TIMEOUT")) : 10.0;
  const int attempts = getenv("MP_ATTEMPTS") ? atoi(getenv("MP_ATTEMPTS")) : 6;
  vt3626_mp_init(3, cpu, t, 0.001, timeout, attempts);
  printf("connections %d: %d %d %d\n", cpu, vtvl_mp_connections[cpu * 3], vtvl_mp_connections[cpu * 3 + 1],
         vtvl_mp_connections[cpu * 3 + 2]);
  fflush(stdout);
  if (cpu == 0 && getenv("MP_MASTER_DELAY")) usleep((useconds_t)(atof(getenv("MP_MASTER_DELAY")) * 1e6));
  if (cpu == 0) printf("enter %d %llu\n", cpu, now_ns());
  fflush(stdout);
  vt3626_mp_synchronize();
  const unsigned long long left = now_ns();
  printf("left %d %llu\n", cpu, left);
  fflush(stdout);
  /* Model triggers after the start: processor 2 toggles bit 3 of its trigger word, the
   * master answers with bit 4 of its own; the middle processor forwards both. */
  if (getenv("MP_TRIGGERS")) {
    const uint32_t from2 = 1u << 3, from0 = 1u << 4;
    if (cpu == 2) hsvc_trigger_ptr->trigger_word ^= from2;
    unsigned long long until = now_ns() + 20000000000ull;
    int answered = 0;
    for (;;) {
      hsvc_local_trigger_dispatch();
      hsvc_remote_trigger_dispatch();
      const int seen2 = (hsvc_trigger_array[2].trigger_word & from2) != 0;
      const int seen0 = (hsvc_trigger_array[0].trigger_word & from0) != 0;
      if (cpu == 0 && seen2 && !answered) {
        hsvc_trigger_ptr->trigger_word ^= from0;
        answered = 1;
      }
      if ((cpu == 0 && answered && now_ns() + 19000000000ull > until) || (cpu != 0 && seen2 && seen0) ||
          now_ns() > until)
        break;
      sim_cpu_idle();
    }
    printf("triggers %d: from 2 %d, from 0 %d\n", cpu, (hsvc_trigger_array[2].trigger_word & from2) != 0,
           (hsvc_trigger_array[0].trigger_word & from0) != 0);
    fflush(stdout);
  }
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
