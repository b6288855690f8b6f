/* The socketcand bridge of the VT6442 boards of this process (sim_vt6442_bridge.c). */
#ifndef SIM_VT6442_BRIDGE_H
#define SIM_VT6442_BRIDGE_H

#include <stdint.h>

#include "zpr_xpb_vt6442.h"

/* Listens on 127.0.0.1 (once; later calls add slots): the port, or -1. */
int sim_vt6442_bridge_start(uint32_t slots);
/* A frame on a channel's wire, to its raw clients but the one of serial except (0: none). */
void sim_vt6442_bridge_frame(unsigned slot, unsigned channel, const struct sim_vt6442_frame *f, uint64_t ticks,
                             uint32_t except);
/* An error on a channel, to its raw clients as a SocketCAN error frame: the error flag and
 * the class in the identifier. */
#define SIM_CAN_ERR_FLAG 0x20000000u
#define SIM_CAN_ERR_PROT 0x00000008u
#define SIM_CAN_ERR_BUSOFF 0x00000040u
#define SIM_CAN_ERR_PROT_BIT 0x01u
void sim_vt6442_bridge_error(unsigned slot, unsigned channel, uint32_t error_class, uint64_t ticks);
/* The oldest frame a client sent to a board on one of the channels (bit c: channel c), with
 * the client's serial: 1, or 0 when there is none. */
int sim_vt6442_bridge_take(unsigned slot, uint32_t channels, unsigned *channel, struct sim_vt6442_frame *f,
                           uint32_t *from);

#endif
