/* Message pipes: a pair of queues, one each way, with a channel word. The creator
 * publishes a 12-byte address record {its incoming queue, its outgoing queue, channel}:
 * the peer sends into the first and receives from the second. */
#ifndef ZPR_MPIPE_H
#define ZPR_MPIPE_H

#include <stdint.h>

#include "mqueue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mpipe_struct {
  mqueue_struct *out_queue; /* this side sends into it */
  mqueue_struct *in_queue;  /* this side receives from it */
  int32_t channel_id;       /* -1 unless one was given */
} mpipe_struct;

typedef struct mpipe_properties {
  mqueue_properties out_queue;
  mqueue_properties in_queue;
} mpipe_properties;

typedef struct mpipe_address_record {
  uint32_t peer_send_queue;    /* the creator's in_queue region */
  uint32_t peer_receive_queue; /* the creator's out_queue region */
  uint32_t channel_id;
} mpipe_address_record;

int mpipe_create(uint32_t unit_size, uint32_t out_count, uint32_t in_count, const void *reserved1, int reserved2,
                 int reserved3, mpipe_struct **pipe);
int mpipe_create_with_channel_id(uint32_t unit_size, uint32_t out_count, uint32_t in_count, const void *reserved1,
                                 int reserved2, int reserved3, mpipe_struct **pipe, int32_t channel);
void mpipe_destroy(mpipe_struct *pipe);
int mpipe_save_address(const mpipe_struct *pipe, void *record); /* 12 */
int mpipe_open_hlib(uint32_t access1, uint32_t access2, uint32_t record, mpipe_struct **pipe);
int mpipe_send(mpipe_struct *pipe, const void *data, int n);
int mpipe_sendv(mpipe_struct *pipe, const mqueue_message_t *parts, int count);
int mpipe_receive(mpipe_struct *pipe, void *buffer, int size);
int mpipe_receive_b(mpipe_struct *pipe, void *buffer, int size);
int mpipe_get_properties(mpipe_struct *pipe, mpipe_properties *properties);

#ifdef __cplusplus
}
#endif
#endif
