/* The fixed-size FIFO shared with the USB controller: a header of two free-running counts,
 * the capacity and the element size, then the slots. Each side advances only its own
 * count, so no lock is needed: the writer stores the elements and then publishes the new
 * write count with release order; the reader loads that count with acquire order before it
 * copies, and gives the slots back by publishing its read count the same way. */
#include <string.h>

#include "vt_usb_flrec.h"

static uint32_t load(const volatile uint32_t *word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }
static void publish(volatile uint32_t *word, uint32_t value) { __atomic_store_n(word, value, __ATOMIC_RELEASE); }

static uint8_t *slot(vt_fixedsize_fifo *fifo, uint32_t k) {
  return (uint8_t *)fifo + ZPR_FIFO_HEADER_SIZE + (size_t)(k % fifo->capacity) * fifo->element_size;
}

vt_fixedsize_fifo *vt_fixedsize_fifo_init(uint32_t area_size, void *area, uint32_t element_size) {
  if (!area || element_size == 0 || area_size < element_size + ZPR_FIFO_HEADER_SIZE) return NULL;
  vt_fixedsize_fifo *fifo = area;
  /* The capacity last: a controller that sees it finds the counts and the size in place. */
  fifo->read_count = 0;
  fifo->write_count = 0;
  fifo->element_size = element_size;
  publish(&fifo->capacity, (area_size - ZPR_FIFO_HEADER_SIZE) / element_size);
  return fifo;
}

int vt_fixedsize_fifo_is_initialized(uint32_t area_size, const void *area, uint32_t element_size) {
  if (!area || element_size == 0 || area_size < element_size + ZPR_FIFO_HEADER_SIZE) return 0;
  const vt_fixedsize_fifo *fifo = area;
  uint32_t w = load(&fifo->write_count), r = load(&fifo->read_count);
  return fifo->capacity == (area_size - ZPR_FIFO_HEADER_SIZE) / element_size && fifo->element_size == element_size &&
         r <= w && w - r <= fifo->capacity;
}

vt_fixedsize_fifo *vt_fixedsize_fifo_open(void *area) { return area; }

static uint32_t held(const vt_fixedsize_fifo *fifo) { return load(&fifo->write_count) - load(&fifo->read_count); }

uint32_t vt_fixedsize_fifo_available(const vt_fixedsize_fifo *fifo) {
  uint32_t h = held(fifo);
  return h > fifo->capacity ? 0 : h;
}

uint32_t vt_fixedsize_fifo_free(const vt_fixedsize_fifo *fifo) {
  uint32_t h = held(fifo);
  return h > fifo->capacity ? 0 : fifo->capacity - h;
}

uint32_t vt_fixedsize_fifo_write(vt_fixedsize_fifo *fifo, uint32_t n, const void *source) {
  uint32_t w = fifo->write_count, h = w - load(&fifo->read_count);
  if (h > fifo->capacity) return 0;
  if (n > fifo->capacity - h) n = fifo->capacity - h;
  for (uint32_t i = 0; i < n; ++i)
    memcpy(slot(fifo, w + i), (const uint8_t *)source + (size_t)i * fifo->element_size, fifo->element_size);
  publish(&fifo->write_count, w + n);
  return n;
}

uint32_t vt_fixedsize_fifo_read(vt_fixedsize_fifo *fifo, uint32_t n, void *destination) {
  uint32_t r = fifo->read_count, h = load(&fifo->write_count) - r;
  if (h > fifo->capacity) return 0;
  if (n > h) n = h;
  for (uint32_t i = 0; i < n; ++i)
    memcpy((uint8_t *)destination + (size_t)i * fifo->element_size, slot(fifo, r + i), fifo->element_size);
  publish(&fifo->read_count, r + n);
  return n;
}

vt_fixedsize_fifo *vtflrec_usb_fifo_init(uint32_t area_size, void *area) {
  return vt_fixedsize_fifo_init(area_size, area, 8u);
}

void memset32(void *address, uint32_t value, uint32_t byte_count) {
  volatile uint32_t *w = address;
  for (uint32_t i = 0; i < byte_count / 4u; ++i) w[i] = value;
}
