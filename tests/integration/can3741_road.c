/* A VT3741 image for the CAN road across the socketcand bridge: the CAN module of the unit
 * description is started, channel 0 at 500 kbit/s; standard frames 0x100 and extended frames
 * 0x1000100 come back with the identifier plus one, their length and data kept. With
 * CAN3741_ROAD=irq the receive messages carry sub-interrupts 1 and 2 and a frame is only read
 * after the module's interrupt brought its sub-interrupt to the handler. With
 * CAN3741_ROAD=remote: an RM message 0x200 answers remote frames with DE AD BE; a frame 0x310
 * triggers the RQTX message 0x300 (length 4), whose RQRX message's answer comes back as 0x301. */
#include <stdlib.h>
#include <string.h>

#include "can3741.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "zpr_sim.h"

static volatile uint32_t subints_seen[3];

static void on_subint(uint32_t address, int number) {
  (void)address;
  if (number >= 1 && number <= 2) subints_seen[number]++;
}

static void echo(can_tp1_msg_struct *rx, can_tp1_msg_struct *tx) {
  const int rc = can_tp1_msg_read(rx);
  if (rc == 0 || rc == 6) can_tp1_msg_send(tx, rx->datalen, rx->data, 0.0f);
}

static int remote_road(can_tp1_channel_struct *ch) {
  can_tp1_msg_struct *rm = can_tp1_msg_rm_register(ch, 0, 0x200, 0, 0x02, -1);
  can_tp1_msg_struct *rq = can_tp1_msg_rqtx_register(ch, 1, 0x300, 0, 0x02, -1, 0.0f, 0.0f, 0.0f);
  can_tp1_msg_struct *rqrx = rq ? can_tp1_msg_rqrx_register(rq, 0x03, -1) : NULL;
  can_tp1_msg_struct *ask = can_tp1_msg_rx_register(ch, 2, 0x310, 0, 0x03, -1);
  can_tp1_msg_struct *back = can_tp1_msg_tx_register(ch, 3, 0x301, 0, 0, -1, 0, 0, 0);
  if (!rm || !rqrx || !ask || !back) return 1;
  const int held[3] = {0xDE, 0xAD, 0xBE};
  const uint32_t length = 4;
  if (can_tp1_msg_write(rm, 3, held) != 0 || can_tp1_msg_set(rq, 32, &length) != 0) return 1;
  while (!sim_stop_requested()) {
    int rc = can_tp1_msg_read(ask);
    if (rc == 0 || rc == 6) can_tp1_msg_trigger(rq, 0.0f);
    echo(rqrx, back);
    (void)vt3741_timebase_fltread();
  }
  sim_stop_answer();
  return 0;
}

int main(void) {
  const int irq = getenv("CAN3741_ROAD") && strcmp(getenv("CAN3741_ROAD"), "irq") == 0;
  /* Busy waits and the frames' bit times move on with the board's reads. */
  if (sim_clock_is_stepped()) sim_clock_set_read_increment(1000);
  vt3741_init_module_address();
  const uint32_t address = can_tp1_address_table[0];
  can_tp1_communication_init(address, 0);
  can_tp1_channel_struct *ch = can_tp1_channel_init(address, 0, 500000, 0, -1);
  can_tp1_channel_start(ch, 0);
  if (getenv("CAN3741_ROAD") && strcmp(getenv("CAN3741_ROAD"), "remote") == 0) return remote_road(ch);
  can_tp1_msg_struct *rx_std = can_tp1_msg_rx_register(ch, 0, 0x100, 0, 0x03, irq ? 1 : -1);
  can_tp1_msg_struct *rx_ext = can_tp1_msg_rx_register(ch, 1, 0x1000100, 4, 0x03, irq ? 2 : -1);
  can_tp1_msg_struct *tx_std = can_tp1_msg_tx_register(ch, 2, 0x101, 0, 0, -1, 0, 0, 0);
  can_tp1_msg_struct *tx_ext = can_tp1_msg_tx_register(ch, 3, 0x1000101, 4, 0, -1, 0, 0, 0);
  if (!rx_std || !rx_ext || !tx_std || !tx_ext) return 1;
  if (irq) {
    can_tp1_subint_handler_install(address, on_subint);
    sim_irq_enable();
  }
  uint32_t taken[3] = {0};
  while (!sim_stop_requested()) {
    if (!irq || subints_seen[1] != taken[1]) {
      taken[1] = subints_seen[1];
      echo(rx_std, tx_std);
    }
    if (!irq || subints_seen[2] != taken[2]) {
      taken[2] = subints_seen[2];
      echo(rx_ext, tx_ext);
    }
    if (irq) (void)can_tp1_fw_variant_get(address); /* a module access: the model steps */
    (void)vt3741_timebase_fltread();                /* and the stepped clock moves on */
  }
  sim_stop_answer();
  return 0;
}
