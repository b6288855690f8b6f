/* The three command queues, their result arrays and the requesters' buffers. A queue is
 * a ring of 16-byte records written whole or not at all: a record cut by a full queue
 * would shift every later one, so an overflow refuses the request instead. */
#include <stdlib.h>
#include <string.h>

#include "vtflash_cmd.h"
#include "vtflash_cmd_internal.h"
#include "vtflash_port.h"

/* Requesters' entries must be in this table before vtflash_command_init, which sizes their
   buffers, the rings and the result arrays from them. A request then puts a record into the ring
   of its priority and gets an index back. The outcome is stored under that index with
   vtflash_result and fetched with vtflash_command_executed. Priorities 1 to 3 use queues 0 to 2. */
VTFlashQueueHandleType VTFlashQueueHandle[VTFLASH_HANDLES_MAX];
uint16_t VTFlashQueueHandleNum;
vtflash_unit_state *VTFlashStateHandlePtr[VTFLASH_HANDLES_MAX];
uint16_t VTFlashStateHandleNum;
/* Entries per result array, twice the ring's records: with 32 records there are 64 indexes, so an
   index cannot come round again while its record is still queued. */
uint32_t VTFlashCmdResultMax;
uint16_t *ResultQueue[3];
uint32_t VTFlashCmdIndexCntr[3];

struct vtflash_queue vtflash_queues[3];

extern int msg_error_printf(int module, int number, const char *format, ...) __attribute__((weak, format(printf, 3, 4)));

static void out_of_memory(void) {
  if (msg_error_printf) msg_error_printf(5, 170, "vtflash_command_init: Error during memory allocation.");
  exit(1);
}

/* Never returns NULL, since out_of_memory ends the program. */
static void *take(size_t bytes) {
  void *p = malloc(bytes);
  if (!p) out_of_memory();
  return p;
}

void vtflash_command_init(void) {
  if (VTFlashGlobalInit == 1) return;
  uint32_t total = 0;
  for (unsigned i = 0; i < VTFlashQueueHandleNum && i < VTFLASH_HANDLES_MAX; ++i) {
    VTFlashQueueHandleType *q = &VTFlashQueueHandle[i];
    /* A demand of 32 gives 160 / 16 + 1 = 11 units; a demand of 4 gives 2, which is raised to 3. */
    uint16_t n = (uint16_t)(*q->demand * 5u / 16u + 1u);
    if (n < 3) n = 3;
    /* Buffers from an earlier run are kept, but their units still count towards the total. */
    if (q->allocated == 0) {
      uint32_t *units = take((size_t)n * 4u * VTFLASH_UNIT_WORDS);
      memset(units, 0xFF, (size_t)n * 4u * VTFLASH_UNIT_WORDS);
      *q->buffer = units;
      *q->indexes = take((size_t)n * sizeof(uint32_t));
      *q->buffer_count = n;
      q->allocated = 1;
    }
    total += n;
  }
  /* The smallest power of two above the total, at least 32: 31 gives 32, while 32 and 40 give 64.
     It must be a power of two because head and tail run on and wrap at 32 bits, where the modulo
     stays in step only if the size divides that range. */
  uint32_t records = 32;
  if (total >= 32)
    while (records <= total) records <<= 1;
  for (unsigned p = 0; p < 3; ++p) {
    vtflash_queues[p] = (struct vtflash_queue){.record = take(records * sizeof(struct vtflash_record)), .size = records};
    ResultQueue[p] = take(2u * records * sizeof(uint16_t));
    memset(ResultQueue[p], 0, 2u * records * sizeof(uint16_t));
    VTFlashCmdIndexCntr[p] = 0;
  }
  VTFlashCmdResultMax = 2u * records;
  VTFlashGlobalInit = 1;
}

int vtflash_queue_put(struct vtflash_queue *q, const struct vtflash_record *r) {
  if (q->head - q->tail >= q->size - 1u) return 0; /* a byte FIFO of the same size keeps one byte free */
  q->record[q->head % q->size] = *r;
  /* Published after the record is copied; paired with the acquire load in vtflash_queue_get, a
     reader that sees the new head also sees the whole record. */
  __atomic_store_n(&q->head, q->head + 1u, __ATOMIC_RELEASE);
  return 1;
}

int vtflash_queue_get(struct vtflash_queue *q, struct vtflash_record *r) {
  if (__atomic_load_n(&q->head, __ATOMIC_ACQUIRE) == q->tail) return 0;
  *r = q->record[q->tail % q->size];
  /* Advanced after the copy, so the slot is not offered for writing while it is being read. */
  ++q->tail;
  return 1;
}

int vtflash_command_request(uint16_t command, uint16_t priority, uint32_t address, uint32_t data, int32_t *index) {
  if (priority < 1 || priority > 3 || VTFlashGlobalInit != 1) {
    *index = -1;
    return VTFLASH_QUEUE_OVERFLOW;
  }
  const unsigned p = priority - 1u;
  /* One lock covers the index and the ring position, so simultaneous requesters cannot get the
     same index or slot. An index is used up even when the queue is full. */
  vtflash_lock_t lock = vtflash_lock();
  const int32_t i = (int32_t)VTFlashCmdIndexCntr[p];
  VTFlashCmdIndexCntr[p] = (VTFlashCmdIndexCntr[p] + 1u) % VTFlashCmdResultMax;
  const struct vtflash_record r = {.command = command, .address = address, .data = data, .index = i};
  const int stored = vtflash_queue_put(&vtflash_queues[p], &r);
  if (stored) VTFlashCommandRequest = 1;
  vtflash_unlock(lock);
  *index = stored ? i : -1;
  return stored ? 0 : VTFLASH_QUEUE_OVERFLOW;
}

uint16_t vtflash_command_executed(uint16_t priority, int32_t index) {
  if (index < 0) return VTFLASH_RESULT_DONE;
  if (priority < 1 || priority > 3 || !ResultQueue[priority - 1] || (uint32_t)index >= VTFlashCmdResultMax)
    return VTFLASH_RESULT_FAILED;
  vtflash_lock_t lock = vtflash_lock();
  const uint16_t r = ResultQueue[priority - 1][index];
  /* A result is delivered once; clearing it also readies the entry for the next request that gets
     this index. */
  ResultQueue[priority - 1][index] = 0;
  vtflash_unlock(lock);
  return r;
}

void vtflash_result(unsigned queue, int32_t index, uint16_t value) {
  if (queue < 3 && index >= 0 && (uint32_t)index < VTFlashCmdResultMax) ResultQueue[queue][index] = value;
}
