/* Acknowledge kinds of the VT3615's sub-interrupt receivers (vtsint3615.h). */
#include "vtsint3615.h"

#include <stddef.h>

vtsint_receiver_struct *vtsint_define_int_receiver_function(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                            uint32_t trigger_base, void *user, uint32_t width,
                                                            vtsint_write_fcn write, vtsint_read_fcn read, int mode,
                                                            int acknowledge_kind) {
  void (*acknowledge)(vtsint_receiver_struct *);
  if (acknowledge_kind == VTSINT_ACK_MASTER_SLAVE) acknowledge = vtsint_master_slave_acknowledge;
  else if (acknowledge_kind == VTSINT_ACK_FPGA) acknowledge = vtsint_fpga_acknowledge;
  else return NULL;
  vtsint_receiver_struct *r =
      vtsint_define_int_receiver_fcn(count, flag_base, ack_base, trigger_base, user, width, write, read, mode);
  if (r) r->acknowledge = acknowledge;
  return r;
}

/* A set flag bit is an event by itself: it is pending as read, and writing it back clears
 * it in the FPGA, so a bit set after the read stays set for the next acknowledge. */
void vtsint_fpga_acknowledge(vtsint_receiver_struct *r) {
  r->cursor = 0;
  r->write(r->user, r->ack_base, 0, 0xFFFFu);
  uint32_t mask = r->width >= 32 ? 0xFFFFFFFFu : (1u << r->width) - 1u;
  for (uint32_t i = 0; i < r->words; i++) {
    uint32_t v = r->read(r->user, r->flag_base, i) & mask;
    r->snapshot[i] = v;
    r->pending[i] |= v;
    r->write(r->user, r->flag_base, i, v);
  }
}
