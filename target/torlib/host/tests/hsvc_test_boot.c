#include <stdlib.h>

#include "hostsvc.h"
#include "init3626.h"
#include "int3626.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

void hsvc_test_boot(void);

void hsvc_test_boot(void) {
  static int done;
  if (done) return;
  done = 1;
  unsigned long flag = sim_irq_save();
  vt3626_clocks_init();
  vt3626_init_interrupt_handling();
  vtmem_init();
  if (!vcm_module_find(VCM_ID_TORLIB, NULL))
    vcm_module_register(VCM_ID_TORLIB, NULL, "Torlib3626", 2, 4, 0, 15, 0, 0, 0, 0);
  dlmalloc_init();
  msg_init();
  msg_echo_set(0);
  ts_init(0, 0.0);
  /* Memory taken ahead of the host services moves their queues: a board started again
   * under its name with another image keeps them elsewhere. */
  const char *pad = getenv("HSVC_TEST_PAD");
  if (pad && *pad) (void)malloc_global((size_t)strtoul(pad, NULL, 0));
  hsvc_init_hostsvc();
  sim_irq_restore(flag);
}
