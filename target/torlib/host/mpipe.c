/* Message pipes: two queues and a channel word; the peer opens them from the address
 * record the creator publishes. */
#include "mpipe.h"

#include <stdlib.h>
#include <string.h>

/* Joins two one-way queues into a two-way pipe and passes sends and receives on to the right one.
   The creator owns both rings and publishes their addresses with mpipe_save_address; the peer
   builds its own descriptors from that record with mpipe_open_hlib. The directions cross over, so
   what one side sends arrives in the other's in_queue. A failed create or open leaves the caller's
   pipe pointer null. */
static int make(uint32_t unit_size, uint32_t out_count, uint32_t in_count, mpipe_struct **pipe, int32_t channel) {
  if (!pipe) return MQUEUE_NO_MEMORY;
  *pipe = NULL;
  mpipe_struct *p = calloc(1, sizeof *p);
  if (!p) return MQUEUE_NO_MEMORY;
  p->channel_id = channel;
  int st = mqueue_create(unit_size, out_count, MQUEUE_KIND_OUT, NULL, -1, -1, &p->out_queue);
  if (st == 0) st = mqueue_create(unit_size, in_count, MQUEUE_KIND_IN, NULL, -1, -1, &p->in_queue);
  if (st != 0) {
    /* If the first create failed, out_queue is null and mqueue_destroy returns at once; a failed
       second create leaves no in_queue to release. */
    mqueue_destroy(p->out_queue);
    free(p);
    return st;
  }
  *pipe = p;
  return 0;
}

int mpipe_create(uint32_t unit_size, uint32_t out_count, uint32_t in_count, const void *reserved1, int reserved2,
                 int reserved3, mpipe_struct **pipe) {
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  return make(unit_size, out_count, in_count, pipe, -1);
}

int mpipe_create_with_channel_id(uint32_t unit_size, uint32_t out_count, uint32_t in_count, const void *reserved1,
                                 int reserved2, int reserved3, mpipe_struct **pipe, int32_t channel) {
  (void)reserved1;
  (void)reserved2;
  (void)reserved3;
  return make(unit_size, out_count, in_count, pipe, channel);
}

void mpipe_destroy(mpipe_struct *pipe) {
  if (!pipe) return;
  /* This normally frees the ring memory as well, so the peer must have finished with the pipe. */
  mqueue_destroy(pipe->out_queue);
  mqueue_destroy(pipe->in_queue);
  memset(pipe, 0x7F, sizeof *pipe);
  free(pipe);
}

int mpipe_save_address(const mpipe_struct *pipe, void *record) {
  /* The creator's in_queue goes first because the opener takes word 0 as its out_queue. Addresses
     are stored as 32 bits. */
  const uint32_t words[3] = {(uint32_t)(uintptr_t)pipe->in_queue->region, (uint32_t)(uintptr_t)pipe->out_queue->region,
                             (uint32_t)pipe->channel_id};
  volatile uint32_t *out = record;
  for (int i = 0; i < 3; ++i) out[i] = words[i];
  return 12;
}

int mpipe_open_hlib(uint32_t access1, uint32_t access2, uint32_t record, mpipe_struct **pipe) {
  if (!pipe) return MQUEUE_NO_MEMORY;
  *pipe = NULL;
  const volatile uint32_t *words = (const volatile uint32_t *)(uintptr_t)record;
  mpipe_struct *p = calloc(1, sizeof *p);
  if (!p) return MQUEUE_NO_MEMORY;
  /* Success does not prove the ring usable: with bad bounds the queue still opens, and later calls
     return MQUEUE_BAD_HEADER. */
  int st = mqueue_open_hlib(access1, access2, words[0], &p->out_queue);
  if (st == 0) st = mqueue_open_hlib(access1, access2, words[1], &p->in_queue);
  if (st != 0) {
    /* Only the descriptor is freed, since the ring belongs to the creator. */
    free(p->out_queue);
    free(p);
    return st;
  }
  p->channel_id = (int32_t)words[2];
  *pipe = p;
  return 0;
}

int mpipe_send(mpipe_struct *pipe, const void *data, int n) { return mqueue_send(pipe->out_queue, data, n); }

int mpipe_sendv(mpipe_struct *pipe, const mqueue_message_t *parts, int count) {
  return mqueue_sendv(pipe->out_queue, parts, count);
}

/* size must cover the payload rounded up to whole words, so 5 bytes need a buffer of 8; otherwise
   the message stays queued. */
int mpipe_receive(mpipe_struct *pipe, void *buffer, int size) { return mqueue_receive(pipe->in_queue, buffer, size); }

/* Takes everything queued as raw bytes, length words and padding included: a single 5-byte message
   comes out as 12 bytes. */
int mpipe_receive_b(mpipe_struct *pipe, void *buffer, int size) {
  return mqueue_receive_b(pipe->in_queue, buffer, size);
}

int mpipe_get_properties(mpipe_struct *pipe, mpipe_properties *properties) {
  int st = mqueue_get_properties(pipe->out_queue, &properties->out_queue);
  if (st != 0) return st;
  return mqueue_get_properties(pipe->in_queue, &properties->in_queue);
}
