/* The command queues as the state machine reads them. */
#ifndef ZPR_VTFLASH_CMD_INTERNAL_H
#define ZPR_VTFLASH_CMD_INTERNAL_H

#include <stdint.h>

struct vtflash_record {
  uint16_t command;
  uint16_t unused;
  uint32_t address, data;
  int32_t index;
};

struct vtflash_queue {
  struct vtflash_record *record;
  uint32_t size; /* records */
  volatile uint32_t head, tail;
};

extern struct vtflash_queue vtflash_queues[3];
int vtflash_queue_put(struct vtflash_queue *q, const struct vtflash_record *r);
int vtflash_queue_get(struct vtflash_queue *q, struct vtflash_record *r);
/* A command's result entry; out-of-range indexes change nothing. */
void vtflash_result(unsigned queue, int32_t index, uint16_t value);

#endif
