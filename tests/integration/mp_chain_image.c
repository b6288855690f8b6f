/* A board image of a chain of three processors joined by two fibres, A - B - C, with the
 * single-processor frame and the lag model: the multiprocessor start runs before the
 * frame's kernel start-up, so the variable service finds the chain's routing. Built once
 * per processor with MP_CHAIN_CPU (0 A, 1 B, 2 C). */
#include "rtk3626.h"
#include "vtvl3626.h"
#include "vtvl_mp.h"
#include "zpr_sim.h"

#define N VTVL_NONE
static const int topology[3 * 8] = {
    N, N, 1, 1, N, N, N, N, /* A: port 1 to port 1 of B */
    N, N, 0, 1, 2, 1, N, N, /* B: port 1 to A, port 2 to port 1 of C */
    N, N, 1, 2, N, N, N, N, /* C: port 1 to port 2 of B */
};
#undef N

int __real_rtk_initialize(void);
int __wrap_rtk_initialize(void);

/* The model's link blocks use port 0, which stays unconnected: each lag runs on its own. */
int __wrap_rtk_initialize(void) {
  /* A stepped clock stands still until the host steps: no limit of trials there. */
  vt3626_mp_init(3, MP_CHAIN_CPU, topology, 0.001, 10.0, sim_clock_is_stepped() ? -1 : 6);
  return __real_rtk_initialize();
}
