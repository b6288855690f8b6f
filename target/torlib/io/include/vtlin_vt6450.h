/* The LIN driver of the VT6450 as far as this system needs it: a LIN board object whose
 * send, read, interrupt-read and ready functions go through the command, reply and
 * interrupt rings of the board's dual-port memory (target/sim/abi/zpr_vt6450_abi.h). The board is
 * registered under its slot number, which the kernel's interrupt hook passes. */
#ifndef ZPR_VTLIN_VT6450_H
#define ZPR_VTLIN_VT6450_H

#include <stdint.h>

#include "vtlin.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VTLIN_VT6450_CHANNELS 2
#define VTLIN_VT6450_TICK 1e-6 /* s per firmware tick */

/* The board (started with vt6450_init) as a LIN board object, or null. */
vtlin_board_struct *vtlin_vt6450_board_new(uint32_t base, const char *name);

int vtlin_vt6450_send(vtlin_board_struct *board, int32_t channel, int32_t command, int32_t length, const void *data);
int vtlin_vt6450_read(vtlin_board_struct *board, int32_t channel, int32_t max_length, int32_t *id, int32_t *length,
                      void *buffer);
int vtlin_vt6450_interrupt_read(vtlin_board_struct *board, uint16_t *code);
int vtlin_vt6450_ready(vtlin_board_struct *board);

/* A LIN interrupt that the firmware raises for every reply of one id about one LIN
 * channel, once it is enabled (vtlin_interrupt_enable); null when no more fit. */
vtlin_interrupt_struct *vtlin_vt6450_reply_interrupt_new(vtlin_board_struct *board, int32_t number, uint8_t reply_id,
                                                         uint8_t channel);
/* Ask the firmware for a channel's information (reply 3) or a baud-rate scan (reply 13). */
int vtlin_vt6450_channel_info_request(vtlin_board_struct *board, uint8_t channel);
int vtlin_vt6450_baudscan_request(vtlin_board_struct *board, uint8_t channel);

#ifdef __cplusplus
}
#endif
#endif
