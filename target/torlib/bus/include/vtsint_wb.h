/* Word-based sub-interrupts: each sub-interrupt owns a status word that goes idle (4) ->
 * requested (7, by the sender) -> taken (6, by the receiver's acknowledge) -> done (0, by
 * the receiver's handler), so the sender learns when the receiver has finished. Beside the
 * status words each side keeps an alive counter and an active flag by which the other
 * notices its start and stop.
 *
 * Every access goes through the user's functions with the record's handle: header, counter
 * and flag words as (base, index from the base), status k as (status base, k), the trigger
 * as (trigger base, 0); the block read fetches the status words from the status base. */
#ifndef ZPR_VTSINT_WB_H
#define ZPR_VTSINT_WB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vtsint_wb_write_fcn)(void *handle, uint32_t base, uint32_t index, uint32_t value);
typedef uint32_t (*vtsint_wb_read_fcn)(void *handle, uint32_t base, uint32_t index);
typedef void (*vtsint_wb_block_read_fcn)(void *handle, uint32_t base, uint32_t count, uint16_t *dest,
                                         uint32_t trigger_value);

/* Layout of the shared area, word indexes from its base. */
#define VTSINT_WB_HEADER0 0 /* 0x81, 0x10, 0xFF, written by the sender when the receiver starts */
#define VTSINT_WB_RCV_COUNTER 3
#define VTSINT_WB_SND_COUNTER 4
#define VTSINT_WB_RCV_ACTIVE 5
#define VTSINT_WB_SND_ACTIVE 6
#define VTSINT_WB_STATUS 30

/* Status of one sub-interrupt. */
#define VTSINT_WB_IDLE 4
#define VTSINT_WB_REQUESTED 7
#define VTSINT_WB_TAKEN 6
#define VTSINT_WB_DONE 0

#define VTSINT_WB_KIND_SENDER 1
#define VTSINT_WB_KIND_RECEIVER 2

/* vtsint_wb_send */
#define VTSINT_WB_SENT 0
#define VTSINT_WB_REFUSED 1
/* vtsint_wb_eosi_poll */
#define VTSINT_WB_POLL_DONE 0
#define VTSINT_WB_POLL_IDLE 1
#define VTSINT_WB_POLL_TIMEOUT 2
/* numbers at or above the count */
#define VTSINT_WB_OUT_OF_RANGE (-1)

typedef struct vtsint_wb_receiver_struct {
  void *handle;
  uint32_t count;
  int kind;
  uint32_t base;
  uint32_t status_base;
  uint32_t partner_counter_cell; /* absolute: base + 3 or base + 4 */
  uint32_t own_counter_cell;
  uint32_t partner_flag_cell;
  uint32_t own_flag_cell;
  uint32_t saved_partner_counter;
  int partner_active;
  uint32_t trigger_base;
  uint32_t cursor;
  uint8_t *pending; /* receiver */
  uint8_t *enable;
  uint16_t *status; /* receiver: the last block read */
  vtsint_wb_write_fcn write;
  vtsint_wb_read_fcn read;
  vtsint_wb_block_read_fcn block_read; /* a sender stores it unused */
} vtsint_wb_receiver_struct;

typedef vtsint_wb_receiver_struct vtsint_wb_sender_struct;

vtsint_wb_receiver_struct *vtsint_wb_define_receiver(void *handle, uint32_t count, uint32_t base, uint32_t trigger_base,
                                                     vtsint_wb_write_fcn write, vtsint_wb_read_fcn read,
                                                     vtsint_wb_block_read_fcn block_read);
vtsint_wb_sender_struct *vtsint_wb_define_sender(void *handle, uint32_t count, uint32_t base, uint32_t trigger_base,
                                                 vtsint_wb_write_fcn write, vtsint_wb_read_fcn read,
                                                 vtsint_wb_block_read_fcn block_read);

void vtsint_wb_startup(vtsint_wb_receiver_struct *rec);
void vtsint_wb_suspend(vtsint_wb_receiver_struct *rec);
void vtsint_wb_alive(vtsint_wb_receiver_struct *rec);
void vtsint_wb_invalidate(vtsint_wb_receiver_struct *rec);

int vtsint_wb_send(vtsint_wb_sender_struct *s, uint32_t k);                      /* 0 sent, 1 refused */
int vtsint_wb_eosi_poll(vtsint_wb_sender_struct *s, uint32_t k, double seconds); /* 0 done, 1 idle, 2 time-out */

void vtsint_wb_acknowledge(vtsint_wb_receiver_struct *r);
int vtsint_wb_decode(vtsint_wb_receiver_struct *r); /* next pending number, or -1 */
int vtsint_wb_end_of_sint_set(vtsint_wb_receiver_struct *r, uint32_t k);
int vtsint_wb_subint_enable(vtsint_wb_receiver_struct *r, uint32_t k);
int vtsint_wb_subint_disable(vtsint_wb_receiver_struct *r, uint32_t k);
int vtsint_wb_subint_reset(vtsint_wb_receiver_struct *r, uint32_t k);

#ifdef __cplusplus
}
#endif
#endif
