/* Message queues in host-shared memory (board side). The peer may be the host, so every
 * header word and length word read here is checked before it steers a copy. */
#include "mqueue.h"

#include <stdlib.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vtmsg.h"
#include "zpr_base.h"
#include "zpr_sim.h"

static inline uint32_t load_acquire(const volatile uint32_t *p) {
  return __atomic_load_n((const uint32_t *)p, __ATOMIC_ACQUIRE);
}
static inline void store_release(volatile uint32_t *p, uint32_t v) {
  __atomic_store_n((uint32_t *)p, v, __ATOMIC_RELEASE);
}
static inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

/* A snapshot of the header. The ring's bounds come from the descriptor: the header's
 * start and end words are host-writable, and one that no longer agrees with the
 * descriptor marks the queue damaged. The indices are checked because one is the host's. */
typedef struct ring {
  uint8_t *data;
  uint32_t capacity, write, read;
} ring;

static int ring_load(const mqueue_struct *q, ring *r) {
  if (!q || !q->region || q->start < MQUEUE_START) return MQUEUE_BAD_HEADER;
  mqueue_header_struct *h = q->region;
  if (h->start != q->start || h->end != q->end) return MQUEUE_BAD_HEADER;
  r->capacity = q->end - q->start;
  r->data = (uint8_t *)h + q->start;
  r->write = load_acquire(&h->write_index);
  r->read = load_acquire(&h->read_index);
  if (r->capacity == 0) return (r->write | r->read) ? MQUEUE_BAD_HEADER : 0;
  if (r->write >= r->capacity || r->read >= r->capacity || (r->write | r->read) & 3u) return MQUEUE_BAD_HEADER;
  return 0;
}

static uint32_t ring_used(const ring *r) {
  if (r->write == r->read) return 0;
  return r->write > r->read ? r->write - r->read : r->capacity - r->read + r->write;
}

/* A host sender that waits for room is woken when a read makes the room cross an eighth of
 * the ring, or empties it: a consumer that takes one small message per step from a ring a
 * streaming host keeps full would otherwise make a system call per message. The sender's
 * own time-out bounds what it waits beyond the room it needs. */
static void room_made(const ring *r, uint32_t used_before, uint32_t used_after) {
  const uint32_t part = r->capacity / 8u ? r->capacity / 8u : 1u;
  if (used_after == 0 || (r->capacity - used_before) / part != (r->capacity - used_after) / part)
    sim_host_wake_waiters();
}

/* ---- block copies ------------------------------------------------------------------------ */

static void copy_words(uint8_t *dst, const uint8_t *src, uint32_t size) {
  uint32_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t w;
    memcpy(&w, src + i, 4);
    *(volatile uint32_t *)(void *)(dst + i) = w;
  }
  if (size - i >= 2) {
    uint16_t h;
    memcpy(&h, src + i, 2);
    *(volatile uint16_t *)(void *)(dst + i) = h;
    i += 2;
  }
  if (i < size) *(volatile uint8_t *)(dst + i) = src[i];
}

static void copy_from_words(uint8_t *dst, const uint8_t *src, uint32_t size) {
  uint32_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint32_t w = *(const volatile uint32_t *)(const void *)(src + i);
    memcpy(dst + i, &w, 4);
  }
  if (size - i >= 2) {
    uint16_t h = *(const volatile uint16_t *)(const void *)(src + i);
    memcpy(dst + i, &h, 2);
    i += 2;
  }
  if (i < size) dst[i] = *(const volatile uint8_t *)(src + i);
}

/* A block shorter than a word is copied as its halfword and byte like any tail, and is no
 * fault: the engine's calls carry 2-byte elements at every sequence create, so it is not
 * reported on the console. */
int shm_buf_write_block(mqueue_struct *queue, uint32_t offset, uint32_t size, const void *source) {
  if (size == 0) return 0;
  copy_words((uint8_t *)queue->region + offset, source, size);
  return 0;
}

int shm_buf_read_block(mqueue_struct *queue, uint32_t offset, uint32_t size, void *destination) {
  if (size == 0) return 0;
  copy_from_words(destination, (const uint8_t *)queue->region + offset, size);
  return 0;
}

int shm_buf_create(mqueue_struct *queue, uint32_t size) {
  queue->region = malloc(size);
  return queue->region ? 0 : MQUEUE_NO_MEMORY;
}

int shm_buf_init(void) { return 0; }

void swap_endians(void *data, uint32_t size, uint32_t unit) {
  (void)data;
  (void)size;
  (void)unit;
}

void debug_printf(const char *format, ...) { (void)format; }

void dcache_and_icache_clear(void) {}

/* Ring transfers from a position of the data area, continued at `start` past `end`. */
static void ring_write(mqueue_struct *q, const ring *r, uint32_t pos, const uint8_t *src, uint32_t n) {
  uint32_t start = (uint32_t)(r->data - (uint8_t *)q->region);
  uint32_t first = n < r->capacity - pos ? n : r->capacity - pos;
  shm_buf_write_block(q, start + pos, first, src);
  if (n > first) shm_buf_write_block(q, start, n - first, src + first);
}

static void ring_read(mqueue_struct *q, const ring *r, uint32_t pos, uint8_t *dst, uint32_t n) {
  uint32_t start = (uint32_t)(r->data - (uint8_t *)q->region);
  uint32_t first = n < r->capacity - pos ? n : r->capacity - pos;
  shm_buf_read_block(q, start + pos, first, dst);
  if (n > first) shm_buf_read_block(q, start, n - first, dst + first);
}

/* ---- queues -------------------------------------------------------------------------------- */

uint32_t mqueue_capacity_for(uint32_t unit_size, uint32_t count) {
  uint64_t r = ((uint64_t)unit_size * count + 63u) & ~(uint64_t)31u;
  return r >= 64 ? (uint32_t)(r - 64) : 0;
}

int mqueue_create(uint32_t unit_size, uint32_t count, uint32_t kind, const void *reserved1, int reserved2,
                  int reserved3, mqueue_struct **queue) {
  /* reserved1 not null: the buffer from the board's external memory area, where it has one. */
  (void)reserved2;
  (void)reserved3;
  if (!queue) return MQUEUE_NO_MEMORY;
  *queue = NULL;
  uint64_t r = ((uint64_t)unit_size * count + 63u) & ~(uint64_t)31u;
  if (r + 32 > MQUEUE_MAX_END) return MQUEUE_NO_MEMORY;
  mqueue_struct *q = calloc(1, sizeof *q);
  if (!q) return MQUEUE_NO_MEMORY;
  q->access1 = MQUEUE_CREATED_MAGIC;
  if (reserved1 && torlib_extmem_present()) {
    q->region = torlib_extmem_alloc((uint32_t)r + 32);
    if (!q->region) {
      free(q);
      return MQUEUE_NO_MEMORY;
    }
  } else if (shm_buf_create(q, (uint32_t)r + 32) != 0) {
    free(q);
    return MQUEUE_NO_MEMORY;
  }
  mqueue_header_struct *h = q->region;
  memset((void *)h->reserved, 0, sizeof h->reserved);
  q->start = MQUEUE_START;
  q->end = (uint32_t)r - 32;
  h->start = q->start;
  h->end = q->end;
  h->queue_kind = kind;
  store_release(&h->read_index, 0);
  store_release(&h->write_index, 0);
  *queue = q;
  return 0;
}

void mqueue_destroy(mqueue_struct *queue) {
  if (!queue) return;
  if (!torlib_extmem_holds(queue->region)) free(queue->region); /* that area never frees */
  memset(queue, 0x7F, sizeof *queue);
  free(queue);
}

int mqueue_open_hlib(uint32_t access1, uint32_t access2, uint32_t region, mqueue_struct **queue) {
  if (!queue) return MQUEUE_NO_MEMORY;
  mqueue_struct *q = calloc(1, sizeof *q);
  if (!q) return MQUEUE_NO_MEMORY;
  q->access1 = access1;
  q->access2 = access2;
  q->region = (mqueue_header_struct *)(uintptr_t)region;
  /* The bounds are taken once, here, and only if the header is word-aligned and the whole
   * ring lies in board memory and clear of the header; otherwise start stays 0 and the
   * queue refuses everything, as a damaged header. */
  if (!(region & 3u) && sim_mem_is_board(q->region, sizeof *q->region)) {
    const uint32_t start = q->region->start, end = q->region->end;
    if (start >= MQUEUE_START && start <= end && end <= MQUEUE_MAX_END && !((start | end) & 3u) &&
        sim_mem_is_board(q->region, end)) {
      q->start = start;
      q->end = end;
    }
  }
  *queue = q;
  return 0;
}

int mqueue_room(mqueue_struct *queue, uint32_t *free_bytes, uint32_t *capacity) {
  ring r;
  int st = ring_load(queue, &r);
  if (st != 0) return st;
  if (free_bytes) *free_bytes = r.write < r.read ? r.read - r.write : r.capacity - r.write + r.read;
  if (capacity) *capacity = r.capacity;
  return 0;
}

int mqueue_send(mqueue_struct *queue, const void *data, int n) {
  ring r;
  int st = ring_load(queue, &r);
  if (st != 0) return st;
  if (n < 0 || (uint64_t)pad4((uint32_t)n) + 4 >= r.capacity) return MQUEUE_NEVER_FITS;
  const uint32_t length = (uint32_t)n + 4, slot = pad4(length);
  const uint32_t free_bytes = r.write < r.read ? r.read - r.write : r.capacity - r.write + r.read;
  if (slot >= free_bytes) return MQUEUE_EMPTY_OR_FULL;
  ring_write(queue, &r, r.write, (const uint8_t *)&length, 4);
  if (n > 0) ring_write(queue, &r, (r.write + 4) % r.capacity, data, (uint32_t)n);
  store_release(&queue->region->write_index, (r.write + slot) % r.capacity);
  return n;
}

int mqueue_sendv(mqueue_struct *queue, const mqueue_message_t *parts, int count) {
  (void)queue;
  (void)parts;
  (void)count;
  return MQUEUE_NOT_SUPPORTED;
}

int mqueue_receive(mqueue_struct *queue, void *buffer, int size) {
  ring r;
  int st = ring_load(queue, &r);
  if (st != 0) return st;
  if (r.read == r.write) return MQUEUE_EMPTY_OR_FULL;
  uint32_t length;
  ring_read(queue, &r, r.read, (uint8_t *)&length, 4);
  /* The length word may be the host's: one that is not a message between the indices
   * would send the copy outside the ring. */
  const uint32_t used = ring_used(&r);
  if (length < 4 || (((uint64_t)length + 3u) & ~(uint64_t)3u) > used) return MQUEUE_BAD_HEADER;
  const uint32_t payload = length - 4;
  if (size < 0 || (uint32_t)size < pad4(payload)) {
    msg_info_set(0, 0, "buffer too small\n");
    msg_info_printf(0, 0, " need %d (%d), got %d\n", (int)pad4(payload), (int)payload, size);
    return MQUEUE_BUFFER_TOO_SMALL;
  }
  if (payload) ring_read(queue, &r, (r.read + 4) % r.capacity, buffer, payload);
  store_release(&queue->region->read_index, (r.read + pad4(length)) % r.capacity);
  room_made(&r, used, used - pad4(length));
  return (int)payload;
}

int mqueue_receive_b(mqueue_struct *queue, void *buffer, int size) {
  ring r;
  int st = ring_load(queue, &r);
  if (st != 0) return st;
  if (r.read == r.write) return MQUEUE_EMPTY_OR_FULL;
  const uint32_t used = ring_used(&r);
  if (size < 0 || (uint32_t)size < used) {
    msg_info_set(0, 0, "buffer too small\n");
    msg_info_printf(0, 0, " need %d, got %d\n", (int)used, size);
    return MQUEUE_BUFFER_TOO_SMALL;
  }
  ring_read(queue, &r, r.read, buffer, used);
  store_release(&queue->region->read_index, (r.read + used) % r.capacity);
  room_made(&r, used, 0);
  return (int)used;
}

int mqueue_get_properties(mqueue_struct *queue, mqueue_properties *properties) {
  ring r;
  int st = ring_load(queue, &r);
  if (st != 0) return st;
  /* Used bytes modulo the capacity, as the host counts them. */
  properties->size = queue->end;
  properties->used = ring_used(&r);
  properties->fill_ratio = properties->size ? (double)properties->used / properties->size : 0.0;
  return 0;
}
