/* Byte FIFO: a ring of a power-of-two size with one writing and one reading context. A
 * write that does not fit is cut (overflow block 0) or makes room by dropping the oldest
 * bytes in whole blocks (overflow block n > 0). Status 202 reports an overflow until a
 * reader of the status clears it. */
#ifndef ZPR_VTFIFO_H
#define ZPR_VTFIFO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VTFIFO_OVERFLOW 202

typedef struct vtfifo_struct {
  volatile int32_t status;
  volatile uint32_t write_index;
  volatile uint32_t read_index;
  uint32_t size; /* ring size, a power of two; holds at most size - 1 bytes */
  uint32_t overflow_block;
  uint8_t *buffer;
} vtfifo_struct;

/* Null without memory or for a size of 0. The buffer has the size asked for; the ring
 * uses the largest power of two not above it. */
vtfifo_struct *vtfifo_init(uint32_t size, uint32_t overflow_block);
void vtfifo_free(vtfifo_struct *fifo);  /* null is accepted */
void vtfifo_clear(vtfifo_struct *fifo); /* null is accepted */
uint32_t vtfifo_in_count_get(const vtfifo_struct *fifo);
uint32_t vtfifo_write(vtfifo_struct *fifo, uint32_t count, const void *bytes);
/* Reads run under the interrupt lock. */
uint32_t vtfifo_read(vtfifo_struct *fifo, uint32_t count, void *destination);
uint32_t vtfifo_read_term(vtfifo_struct *fifo, uint32_t count, void *destination, uint8_t terminator);

#ifdef __cplusplus
}
#endif
#endif
