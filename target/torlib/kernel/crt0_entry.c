/* The image's entry on the CPU thread: loading the module starts its background thread,
 * which runs the start-up, the image's main and, on the host's stop, the way out; then
 * the module is unloaded and the board process ends. Linked as an object (with the
 * board's link script for the static constructors) into every image that starts the
 * board's way. */
#include "init3626.h"
#include "zpr_sim.h"

int sim_board_entry(int argc, char **argv) {
  (void)argc;
  (void)argv; /* main gets them from the simulator */
  init_module();
  cleanup_module();
  return 0;
}
