/* A board image with a VT6442 CAN board in slot 3 whose channel 0 is a socketcand bus: it
 * starts the board and channel 0 at 500 kbit/s, receives two identifiers (0x100 standard,
 * 0x1ABCDE extended) and sends back every frame it received, oldest first, with the
 * identifier plus one and the same data. It counts through its message ring what it saw;
 * at the stop it reports its channel's bus state and frames as the slave's service gives them.
 * Channels 1 and 2 (500 kbit/s) are one wire: what channel 2 receives as 0x211 it sends on
 * channel 0 as 0x212 with the same data. Frames 0x300 on channel 0 carry a count (two bytes,
 * high first): after the 2000th it sends 0x301 with 1 when all came in order, else 0. A remote
 * frame 0x200 on channel 0 is answered with CA FE. Frame 0x0FE on channel 0 puts channel 2 at
 * 250 kbit/s and sends 0x321 on channel 1, which the two rates destroy until channel 1 is
 * bus-off.
 * The board's clock is stepped by the image itself, 100 us per pass. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vt6442.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "xpb.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6442.h"

void hsvc_test_boot(void);

#define SLOT 3u
#define FLAGS (VT6442_REC_DATA | VT6442_REC_ID | VT6442_REC_TIME)

struct seen {
  double at;
  int32_t id, len, data[8];
};

static int by_time(const void *a, const void *b) {
  const double x = ((const struct seen *)a)->at, y = ((const struct seen *)b)->at;
  return x < y ? -1 : x > y;
}

int main(void) {
  hsvc_test_boot();
  const uint32_t base = xpb_fast_form_base(SLOT);
  sim_xpb_slot_set(SLOT, VT6442_ID | 8u, XPB_VT6442);
  struct sim_vt6442_firmware fw = {2u << 11 | 9u << 7 | 1u, 0, 0};
  if (sim_xpb_vt6442_set(SLOT, &fw) != 0 || sim_xpb_vt6442_bridge(1u << SLOT) < 0) return 1;
  sim_xpb_scanner_refresh();
  xpb_build_basetbl();
  vt6442_init(base);
  vt6442_can_communication_init(base, 1);
  vt6442_can_channel_struct *ch = vt6442_can_channel_init(base, 0, 500000, 0, -1);
  vt6442_can_channel_transceiver(ch, 4, 0);
  vt6442_can_channel_start(ch, 0);
  vt6442_can_msg_struct *rx[2] = {vt6442_can_msg_rx_register(ch, 0, 0x100, 0, FLAGS, -1),
                                  vt6442_can_msg_rx_register(ch, 1, 0x1ABCDE, 1, FLAGS, -1)};
  vt6442_can_msg_struct *tx[2] = {vt6442_can_msg_tx_register(ch, 2, 0x101, 0, 0, -1, 0, 0, 0),
                                  vt6442_can_msg_tx_register(ch, 3, 0x1ABCDF, 1, 0, -1, 0, 0, 0)};
  const uint32_t depth = 256;
  for (int k = 0; k < 2; ++k)
    if (!rx[k] || !tx[k] || vt6442_can_msg_set(rx[k], 8, &depth) != 0) return 1;
  vt6442_can_channel_struct *wired[2] = {vt6442_can_channel_init(base, 1, 500000, 0, -1),
                                         vt6442_can_channel_init(base, 2, 500000, 0, -1)};
  for (int k = 0; k < 2; ++k) {
    vt6442_can_channel_transceiver(wired[k], 4, 0);
    vt6442_can_channel_start(wired[k], 0);
  }
  sim_xpb_vt6442_wire(SLOT, 1, 2);
  vt6442_can_msg_struct *far = vt6442_can_msg_rx_register(wired[1], 4, 0x211, 0, FLAGS, -1);
  if (!far || vt6442_can_msg_set(far, 8, &depth) != 0) return 1;
  vt6442_can_msg_struct *counted = vt6442_can_msg_rx_register(ch, 5, 0x300, 0, FLAGS, -1);
  if (!counted || vt6442_can_msg_set(counted, 8, &depth) != 0) return 1;
  unsigned flood = 0, in_order = 1;
  vt6442_can_msg_struct *remote = vt6442_can_msg_rm_register(ch, 5, 0x200, 0, 0, -1);
  const int32_t answer[2] = {0xCA, 0xFE};
  if (!remote || vt6442_can_msg_write(remote, 2, answer) != 0) return 1;
  vt6442_can_msg_struct *trigger = vt6442_can_msg_rx_register(ch, 5, 0x0FE, 0, FLAGS, -1);
  vt6442_can_msg_struct *doomed = vt6442_can_msg_tx_register(wired[0], 4, 0x321, 0, 0, -1, 0, 0, 0);
  if (!trigger || !doomed) return 1;
  vt6442_can_service_struct *service = vt6442_can_service_register(ch, 1u | 1u << 3 | 1u << 4);
  if (!service) return 1;
  msg_info_printf(VT6442_MODULE, 0, "CAN ready");

  static struct seen batch[512];
  unsigned total = 0;
  for (;;) {
    if (sim_stop_requested()) {
      if (vt6442_can_service_request(service) == 0 && vt6442_can_service_read(service) == 0)
        msg_info_printf(VT6442_MODULE, 0, "CAN service state %u sent %u received %u", (unsigned)service->value[0],
                        (unsigned)service->value[3], (unsigned)service->value[4]);
      sim_stop_answer();
      break;
    }
    sim_clock_advance(100000);
    unsigned n = 0;
    for (int k = 0; k < 2; ++k)
      while (n < 512 && vt6442_can_msg_read(rx[k]) != 5) {
        struct seen *s = &batch[n++];
        s->at = rx[k]->timestamp;
        s->id = rx[k]->identifier;
        s->len = rx[k]->datalen;
        memcpy(s->data, rx[k]->data, sizeof s->data);
      }
    while (flood < 2000 && vt6442_can_msg_read(counted) != 5) {
      in_order &= counted->datalen == 2 && (unsigned)(counted->data[0] << 8 | counted->data[1]) == flood;
      if (++flood == 2000) {
        const int32_t verdict[1] = {(int32_t)in_order};
        vt6442_can_msg_send_id(tx[0], 0x301, 1, verdict, 0.0);
      }
    }
    if (vt6442_can_msg_read(trigger) != 5) {
      const uint32_t slower = 250000;
      vt6442_can_channel_set(wired[1], 106, slower);
      vt6442_can_msg_send(doomed, 1, answer, 0.0);
    }
    while (vt6442_can_msg_read(far) != 5)
      vt6442_can_msg_send_id(tx[0], 0x212, (uint32_t)far->datalen, far->data, 0.0);
    qsort(batch, n, sizeof batch[0], by_time);
    for (unsigned i = 0; i < n; ++i) {
      vt6442_can_msg_struct *out = batch[i].id == 0x100 ? tx[0] : tx[1];
      vt6442_can_msg_send_id(out, (uint32_t)batch[i].id + 1u, (uint32_t)batch[i].len, batch[i].data, 0.0);
    }
    if (n) {
      total += n;
      msg_info_printf(VT6442_MODULE, 0, "CAN received %u", total);
    }
  }
  sim_board_shutdown();
  return 0;
}
