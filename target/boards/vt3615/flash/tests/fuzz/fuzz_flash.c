/* The chip model and the low allocations of fuzz_flash.h. */
#include "fuzz_flash.h"

#include <string.h>
#include <sys/mman.h>

#include "vtflash_port.h"

#define SIZE (FUZZ_FLASH_BLOCK * FUZZ_FLASH_BLOCKS)

uint8_t fuzz_flash[SIZE];
vtflash_board_cfg fuzz_cfg;

/* The comparison with the base comes before the subtraction, so the offset cannot wrap. Zero words
   at the very end of the flash are accepted. */
static int outside(uint32_t address, uint32_t words) {
  return address % 4u || address < VTFLASH_BASE || (uint64_t)address - VTFLASH_BASE + 4ull * words > SIZE;
}

/* Words are kept with the high byte first, whatever the host's byte order. */
uint32_t fuzz_flash_word(uint32_t address) {
  const uint8_t *p = fuzz_flash + (address - VTFLASH_BASE);
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void fuzz_flash_put(uint32_t address, uint32_t value) {
  uint8_t *p = fuzz_flash + (address - VTFLASH_BASE);
  p[0] = (uint8_t)(value >> 24), p[1] = (uint8_t)(value >> 16), p[2] = (uint8_t)(value >> 8), p[3] = (uint8_t)value;
}

/* Byte 36 of each block gets the mark of a free block; all else is ones. */
void fuzz_flash_format(void) {
  memset(fuzz_flash, 0xFF, SIZE);
  for (uint32_t b = 0; b < SIZE; b += FUZZ_FLASH_BLOCK) fuzz_flash_put(VTFLASH_BASE + b + 36u, VTFLASH_VALID);
}

/* Each word becomes the AND of old and new. A mismatch does not stop the loop, so the remaining
   words are still programmed before the error is returned. */
static int program(uint32_t address, uint32_t count, const uint32_t *source) {
  if (outside(address, count)) return 2;
  int rc = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t old = fuzz_flash_word(address + 4u * i), now = old & source[i];
    fuzz_flash_put(address + 4u * i, now);
    if (now != source[i]) rc = VTFLASH_E_VERIFY;
  }
  return rc;
}

/* Rounds the start down and the end up to whole blocks, and cuts an end beyond the flash back to
   its size. */
static int clear(uint32_t address, uint32_t length) {
  if (outside(address, 0) || length == 0) return 2;
  const uint32_t from = (address - VTFLASH_BASE) / FUZZ_FLASH_BLOCK * FUZZ_FLASH_BLOCK;
  uint64_t to = (uint64_t)address - VTFLASH_BASE + length;
  to = (to + FUZZ_FLASH_BLOCK - 1u) / FUZZ_FLASH_BLOCK * FUZZ_FLASH_BLOCK;
  if (to > SIZE) to = SIZE;
  memset(fuzz_flash + from, 0xFF, (size_t)(to - from));
  return 0;
}

static int write32(uint32_t address, uint32_t value) { return program(address, 1, &value); }

static int read32(uint32_t address, uint32_t count, uint32_t *destination) {
  if (outside(address, count)) return 2;
  for (uint32_t i = 0; i < count; ++i) destination[i] = fuzz_flash_word(address + 4u * i);
  return 0;
}

static int status_read(uint32_t address, uint32_t *status, int mode) {
  (void)address, (void)mode;
  *status = VTFLASH_ST_IDLE;
  return 0;
}

static int query(uint32_t address, uint32_t *word, int mode) {
  (void)address, (void)mode;
  *word = 0;
  return 0;
}

static int resume(uint32_t address) {
  (void)address;
  return 0;
}

static void nothing(void) {}

/* The entries are positional and must follow the member order of vtflash_chip_ops. */
const vtflash_chip_ops fuzz_chip = {clear, write32, program, read32, status_read, query, resume, nothing, nothing};

/* Each allocation in pages of its own below 4 GB, its end against a page that faults. */
static struct {
  /* A null p marks a free slot; map and length are kept because p points inside the mapping, not
     at its start. */
  void *p, *map;
  size_t length;
} live[64];

void *fuzz_calloc(size_t n, size_t size) {
  /* Rounded up to 4 bytes, at least 4, so the result stays word-aligned: 15 bytes become 16 and
     start 16 bytes before the guard page. */
  const size_t bytes = n * size ? (n * size + 3u) & ~(size_t)3u : 4u, page = 4096;
  const size_t pages = (bytes + page - 1) / page + 1;
  for (size_t i = 0; i < sizeof live / sizeof live[0]; ++i) {
    if (live[i].p) continue;
    /* Fresh anonymous pages are zero, as calloc requires, and MAP_32BIT keeps the address within
       32 bits. */
    uint8_t *m = mmap(NULL, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (m == MAP_FAILED) return NULL;
    mprotect(m + (pages - 1) * page, page, PROT_NONE);
    live[i].map = m, live[i].length = pages * page;
    live[i].p = m + (pages - 1) * page - bytes;
    return live[i].p;
  }
  return NULL;
}

void fuzz_free(void *p) {
  for (size_t i = 0; p && i < sizeof live / sizeof live[0]; ++i)
    if (live[i].p == p) {
      /* Unmapping the pages makes a later use of the freed block fault, as long as nothing else is
         mapped there. */
      munmap(live[i].map, live[i].length);
      live[i].p = NULL;
      return;
    }
}
