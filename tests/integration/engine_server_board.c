/* A board image for the cross-process tests of the engine's command server: the kernel
 * base and host services start as in an image, the engine is initialised (its pipes,
 * registry entries and the command server as a background hook), and the background
 * loop runs the hooks and the master-command server until the host's stop request. The
 * probe record lets the host make the next file buffers unobtainable. */
#include <stddef.h>

#include "background.h"
#include "engine_server_probe.h"
#include "hostsvc.h"
#include "ktest_boot.h"
#include "mastserv.h"
#include "vtmsg.h"
#include "vtzprfiletransfer.h"
#include "vtzprmalloc.h"
#include "vtzprmodelinterface.h"
#include "zpr_sim.h"

static struct engine_server_probe probe;

static void *file_buffer(size_t size) {
  if (__atomic_load_n(&probe.fail_file_buffers, __ATOMIC_ACQUIRE)) return NULL;
  return vtzpr_malloc(size);
}

int main(void) {
  ktest_boot();
  msg_echo_set(0);
  hsvc_init_hostsvc();
  master_cmd_server_init(1);
  vtzpr_init();
  vtzpr_set_step_size(0.001);
  vtzpr_mpipe_set_file_allocator(file_buffer);
  probe.magic = ESPROBE_MAGIC;
  sim_ctl()->image_anchor = sim_ptr_to_board(&probe);
  __atomic_store_n(&probe.state, ESPROBE_READY, __ATOMIC_RELEASE);
  while (!sim_stop_requested()) {
    torlib_background_hook_process();
    master_cmd_server();
    __atomic_add_fetch(&probe.passes, 1u, __ATOMIC_RELEASE);
    sim_cpu_idle();
  }
  sim_stop_answer();
  return 0;
}
