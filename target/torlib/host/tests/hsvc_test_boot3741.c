/* The VT3741's start of an image as far as the host services need it: clocks, memory,
 * the library's root in the registry (4357 on this unit), messages, time stamps. */
#include <stdlib.h>

#include "hostsvc.h"
#include "vt3741.h"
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
  vt3741_clocks_init();
  vtmem_init();
  if (!vcm_module_find(4357, NULL)) vcm_module_register(4357, NULL, "Torlib3741", 3, 1, 1, 15, 0, 0, 0, 0);
  msg_init();
  msg_echo_set(0);
  ts_init(0, 0.0);
  const char *pad = getenv("HSVC_TEST_PAD");
  if (pad && *pad) (void)malloc_global((size_t)strtoul(pad, NULL, 0));
  hsvc_init_hostsvc();
  sim_irq_restore(flag);
}
