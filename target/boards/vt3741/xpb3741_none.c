/* What the host services and the engine call of the peripheral bus and the virtual links,
 * which the unit does not have: the host's bus-control reports find no bus and print
 * nothing (the command is still acknowledged), the unit has one core, and the trigger
 * routing finds every link window at 0. */
#include <stdint.h>

#include "mastserv.h"
#include "xpbmc.h"

void xpb_bus_info(void) {}
void xpb_basetable_info(void) {}
void xpbint_info(void) {}
void vt583_print_board_state_all(void) {}

int xpb_is_multicore(void) { return 0; }

uint32_t vtvl_read_ptr_get(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
  return 0;
}
uint32_t vtvl_write_ptr_get(unsigned port, unsigned channel) {
  (void)port;
  (void)channel;
  return 0;
}

/* The remote-variable service's link calls: the unit is one processor without link ports
 * (its frame has no remote variables), so no link module is ever built for it. */
int torlib_num_cpus = 1;
int torlib_cpu_id = 0;
int32_t *vtvl_mp_connections;

void vtvl_write32(unsigned port, unsigned channel, uint32_t word, uint32_t value) {
  (void)port, (void)channel, (void)word, (void)value;
}
uint32_t vtvl_read32(unsigned port, unsigned channel, uint32_t word) {
  (void)port, (void)channel, (void)word;
  return 0;
}
void vtvl_write64(unsigned port, unsigned channel, uint32_t word, double value) {
  (void)port, (void)channel, (void)word, (void)value;
}
double vtvl_read64(unsigned port, unsigned channel, uint32_t word) {
  (void)port, (void)channel, (void)word;
  return 0.0;
}
