/*
 * Brings the kernel base up once per process, with interrupts off throughout. A static flag makes
 * later calls return at once, and the board library is registered only when no entry for it is
 * found.
 */
#include "ktest_boot.h"

#include "ktest_board.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"

void ktest_boot(void) {
  static int done;
  if (done) return;
  done = 1;
  unsigned long flag = sim_irq_save();
  ktest_board_start();
  vtmem_init();
  if (!vcm_module_find(VCM_ID_TORLIB, NULL))
    vcm_module_register(VCM_ID_TORLIB, NULL, KTEST_BOARD_LIBRARY, 2, KTEST_BOARD_LIBRARY_MINOR, 0, 15, 0, 0, 0, 0);
  dlmalloc_init();
  msg_init();
  ts_init(0, 0.0);
  sim_irq_restore(flag);
}
