/* A board image that serves host commands over its bus: the base table built from the slot
 * list the launcher's scan left, then master commands until the host stops it. The host's
 * bus-control command prints the interrupt state (selector 3) and the bus link boards'
 * state (selector 4) into the message ring. */
#include "hostsvc.h"
#include "mastserv.h"
#include "xpb.h"
#include "zpr_sim.h"

void hsvc_test_boot(void);

#define XPBCTL_MAGIC 0x4C544358u /* "XCTL" */
static volatile uint32_t record[2];

int main(void) {
  hsvc_test_boot();
  xpb_build_basetbl();
  record[1] = xpb_basetbl[XPB_VT583][0];
  __atomic_store_n(&record[0], XPBCTL_MAGIC, __ATOMIC_RELEASE);
  sim_ctl()->image_anchor = sim_ptr_to_board((void *)record);
  for (;;) {
    if (sim_stop_requested()) {
      sim_stop_answer();
      break;
    }
    const uint32_t before = vtcmd_queue->read_index;
    hsvc_serve_slot(0, NULL);
    master_cmd_server();
    if (vtcmd_queue->read_index == before) sim_cpu_idle();
  }
  sim_board_shutdown();
  return 0;
}
