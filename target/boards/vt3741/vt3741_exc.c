/* The unit's exception entries are the PowerPC boards' exception path (ppcexc.h) built
 * with the unit's roles (ppcexc_board.h): exception numbers by vector, counted in the
 * section, the end through vt3741_exit. */
#include "ppcexc.h"
#include "vt3741.h"
#include "zpr_sim.h"

void vt3741_exception_init(void) {
  /* The entries are armed either way; without the board library's entry (old boot
   * firmware) the exception-handling module has no registry entry, nor a backtrace. */
  if (ppc_exception_init() != 0) sim_log("vt3741: the exception-handling module could not register");
}
