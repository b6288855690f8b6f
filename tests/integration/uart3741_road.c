/* A VT3741 image for the UART road: UART 0 of the CAN module of the unit description is
 * opened through the generic serial interface at 115200 8N1; every byte that arrives goes
 * back plus one, so that the peer sees the unit's work and not the line's echo. */
#include <stdint.h>

#include "ser3741.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"

int main(void) {
  /* Busy waits and the characters' line times move on with the board's reads. */
  if (sim_clock_is_stepped()) sim_clock_set_read_increment(1000);
  vt3741_init_module_address();
  vt3741_init_int_descriptor();
  vtser_channel_struct *h = vtser_init(can_tp1_address_table[0], 0, 64);
  vtser_config(h, 0, 115200, 8, 0, 0, 0, -1, 0);
  uint8_t pending[256];
  uint32_t held = 0;
  while (!sim_stop_requested()) {
    uint32_t n = 0;
    if (held < sizeof pending / 2 && vtser_receive(h, 64, pending + held, &n) == 0) {
      for (uint32_t k = 0; k < n; ++k) pending[held + k] = (uint8_t)(pending[held + k] + 1);
      held += n;
    }
    if (held) {
      uint32_t sent = 0;
      vtser_transmit(h, held, pending, &sent);
      for (uint32_t k = sent; k < held; ++k) pending[k - sent] = pending[k];
      held -= sent;
    }
    (void)vt3741_timebase_fltread(); /* the stepped clock moves on */
  }
  sim_stop_answer();
  return 0;
}
