/* Byte FIFO. The writer stores each byte before it moves the write index, so a reader in
 * another context never sees an index ahead of its data; in the dropping mode the writer
 * also moves the read index, which is safe because readers hold the interrupt lock and
 * the writer of such a FIFO is an interrupt handler. */
#include "vtfifo.h"

#include <math.h>
#include <string.h>

#include "torlib_cfg.h" /* the board's interrupt lock under the common names */
#include "vtmem.h"

vtfifo_struct *vtfifo_init(uint32_t size, uint32_t overflow_block) {
  if (size == 0) return NULL;
  vtfifo_struct *f = torlib_malloc(sizeof *f);
  if (!f) return NULL;
  f->buffer = torlib_malloc(size);
  if (!f->buffer) {
    torlib_free(f);
    return NULL;
  }
  f->size = 1u << (31 - __builtin_clz(size));
  f->overflow_block = overflow_block;
  f->status = 0;
  f->write_index = f->read_index = 0;
  vtfifo_clear(f);
  return f;
}

void vtfifo_clear(vtfifo_struct *f) {
  if (!f) return;
  f->write_index = 0;
  f->read_index = 0;
  f->status = 0;
  memset(f->buffer, 0, f->size);
}

void vtfifo_free(vtfifo_struct *f) {
  if (!f) return;
  torlib_free(f->buffer);
  torlib_free(f);
}

uint32_t vtfifo_in_count_get(const vtfifo_struct *f) { return (f->write_index - f->read_index) & (f->size - 1); }

uint32_t vtfifo_write(vtfifo_struct *f, uint32_t n, const void *bytes) {
  uint32_t mask = f->size - 1;
  uint32_t free_bytes = f->size - vtfifo_in_count_get(f) - 1;
  if (free_bytes == 0) f->status = VTFIFO_OVERFLOW;
  if (n > free_bytes) {
    if (f->overflow_block == 0) {
      n = free_bytes;
    } else {
      double b = (double)f->overflow_block;
      uint32_t drop = (uint32_t)(ceil((double)(n - free_bytes) / b) * b);
      f->read_index = (f->read_index + drop) & mask;
      f->status = VTFIFO_OVERFLOW;
    }
  }
  const uint8_t *src = bytes;
  uint32_t w = f->write_index;
  for (uint32_t i = 0; i < n; ++i) {
    f->buffer[w] = src[i];
    w = (w + 1) & mask;
    __atomic_store_n(&f->write_index, w, __ATOMIC_RELEASE);
  }
  return n;
}

static uint32_t read_until(vtfifo_struct *f, uint32_t n, uint8_t *dst, int terminator) {
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t mask = f->size - 1, got = 0;
  while (got < n && __atomic_load_n(&f->write_index, __ATOMIC_ACQUIRE) != f->read_index) {
    uint8_t b = f->buffer[f->read_index];
    dst[got++] = b;
    f->read_index = (f->read_index + 1) & mask;
    if (terminator >= 0 && b == (uint8_t)terminator) break;
  }
  torlib_int_unlock(l);
  return got;
}

uint32_t vtfifo_read(vtfifo_struct *f, uint32_t n, void *destination) { return read_until(f, n, destination, -1); }

uint32_t vtfifo_read_term(vtfifo_struct *f, uint32_t n, void *destination, uint8_t terminator) {
  return read_until(f, n, destination, terminator);
}
