/* The VT3615's sub-interrupt receivers: besides slaves that toggle flag bits (the
 * master-slave acknowledge of vtsint.h), FPGA slaves whose flag words hold set bits that
 * the processor clears by writing them back. The kind is chosen when the receiver is made;
 * vtsint_acknowledge runs it. */
#ifndef ZPR_VTSINT3615_H
#define ZPR_VTSINT3615_H

#include "vtsint.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTSINT_ACK_MASTER_SLAVE 0
#define VTSINT_ACK_FPGA 1

/* As vtsint_define_int_receiver_fcn, with the acknowledge kind; null for another kind. */
vtsint_receiver_struct *vtsint_define_int_receiver_function(uint32_t count, uint32_t flag_base, uint32_t ack_base,
                                                            uint32_t trigger_base, void *user, uint32_t width,
                                                            vtsint_write_fcn write, vtsint_read_fcn read, int mode,
                                                            int acknowledge_kind);
void vtsint_fpga_acknowledge(vtsint_receiver_struct *r);

#ifdef __cplusplus
}
#endif
#endif
