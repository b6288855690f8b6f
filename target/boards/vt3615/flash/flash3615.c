/* Command sequences of the VT3615's flash. A wait polls the status word against the
 * board's time base (flash3615_dev.c, shared with the VT3741); a time-out or an error status
 * returns at once and leaves the devices as they are, so every operation starts with the
 * read command to its block. */
#include <flashdev_board.h>

#include "vt3615_lock.h"

#define BUFFER_WORDS 16u

static void put(uint32_t address, uint32_t value) { flashdev_put(address, value); }
static uint32_t get(uint32_t address) { return flashdev_get(address); }
/* A full fence keeps the read command in front of it from being reordered with the data reads that
   follow a reset. */
static void sync_instructions(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static uint32_t flash_size(void) { return vt3615_cfg_section->flash_size; }
static uint32_t block_size(void) { return vt3615_cfg_section->flash_block_size; }
/* The mask must describe the same blocks as the configured block size, because flash3615_clear
   steps by that size from the masked base and flash3615_block_write32 finds a block's end by
   adding it. */
static uint32_t block_of(uint32_t address) { return address & FLASH3615_BLOCK_MASK; }

/* Polls the status at address until both devices are ready: 0, 10 or 7. */
static int wait_ready(uint32_t address, double limit) { return flashdev_wait(address, limit, 0); }

/* One read command to the base address takes the devices out of status or query output. Operations
   on blocks elsewhere in the flash end with it too, so it counts for the whole chips and not for
   the first block alone. */
void flash3615_reset(void) {
  put(FLASH3615_BASE, FLASH3615_CMD_READ);
  sync_instructions();
}

/* 2 when [address, address + length) leaves the managed area. */
static int out_of_range(uint32_t address, uint64_t length) {
  /* The sum is 64 bits wide, so a range near the top of the address space cannot wrap round and
     pass. A range that ends exactly at the end of the area is accepted. */
  return address < FLASH3615_BASE || (uint64_t)address + length > (uint64_t)FLASH3615_BASE + flash_size();
}

/* Erases each block the range touches, whole: 4 bytes in the middle of a block cost that entire
   block, and 8 bytes that straddle a boundary cost two. The range check comes before the alignment
   check, so a length that fails both gives FLASHDEV_RANGE. */
int flash3615_clear(uint32_t address, uint32_t length) {
  if (length == 0) return FLASHDEV_OK;
  if (out_of_range(address, length)) return FLASHDEV_RANGE;
  if ((address | length) & 3u) return FLASHDEV_ALIGN;
  const uint64_t end = (uint64_t)address + length;
  /* The counter is 64 bits wide so that stepping past a last block at the top of the address space
     still ends the loop. */
  for (uint64_t base = block_of(address); base < end; base += block_size()) {
    uint32_t b = (uint32_t)base;
    put(b, FLASH3615_CMD_READ);
    put(b, FLASH3615_CMD_ERASE);
    put(b, FLASH3615_CMD_CONFIRM);
    int rc = wait_ready(b, flash3615_max_erase_timeout);
    /* Blocks before the failing one are already erased by now, and later ones are untouched. */
    if (rc) return rc;
  }
  flash3615_reset();
  return FLASHDEV_OK;
}

int flash3615_write32(uint32_t address, uint32_t value) {
  if (out_of_range(address, 4)) return FLASHDEV_RANGE;
  if (address & 3u) return FLASHDEV_ALIGN;
  const uint32_t b = block_of(address);
  put(b, FLASH3615_CMD_READ);
  put(address, FLASH3615_CMD_PROGRAM);
  put(address, value);
  int rc = wait_ready(b, flash3615_max_write_buffer_timeout);
  if (rc) return rc;
  /* Until this command the devices answer reads with status, and the comparison below would test
     that instead of the data. */
  put(b, FLASH3615_CMD_READ);
  /* Programming can clear bits but not set them, so a word that was not erased first can finish
     without a device error and still fail here. */
  return flashdev_settles(address, value) ? FLASHDEV_OK : FLASHDEV_VERIFY;
}

/* Waits until both devices take a write buffer: 0, 10 or 7. */
static int buffer_open(uint32_t block) { return flashdev_wait(block, flash3615_max_write_buffer_timeout, 1); }

static void buffer_fill(uint32_t block, uint32_t address, uint32_t n, const uint32_t *source) {
  /* Each 16-bit half carries its own device's count, which is the number of words less one: 8
     words give 0x00070007. */
  put(block, (n - 1u) * 0x10001u);
  for (uint32_t i = 0; i < n; ++i) put(address + 4u * i, source[i]);
  put(block, FLASH3615_CMD_CONFIRM);
}

/* Programs in pieces of at most 16 words, none of which crosses a block end, then compares the
   whole range with the source in one pass. A failure part way leaves the earlier pieces
   programmed. */
int flash3615_block_write32(uint32_t address, uint32_t count, const uint32_t *source) {
  if (count == 0) return FLASHDEV_OK;
  if (out_of_range(address, 4ull * count)) return FLASHDEV_RANGE;
  if (address & 3u) return FLASHDEV_ALIGN;
  uint32_t at = address, left = count;
  const uint32_t *from = source;
  while (left) {
    const uint32_t b = block_of(at);
    put(b, FLASH3615_CMD_READ);
    uint32_t n = left < BUFFER_WORDS ? left : BUFFER_WORDS;
    /* Words left in this block: 32 bytes before its end there is room for 8, so a 20-word write
       goes out as 8 and then 12. */
    const uint32_t room = (b + block_size() - at) / 4u;
    if (n > room) n = room;
    int rc = buffer_open(b);
    if (rc) return rc;
    buffer_fill(b, at, n, from);
    if ((rc = wait_ready(b, flash3615_max_write_buffer_timeout)) != 0) return rc;
    flash3615_reset();
    at += 4u * n, from += n, left -= n;
  }
  return flashdev_verify(address, count, source);
}

/* The state machine's program: only the buffer set-up is waited for. */
int flash3615_aligned_block_write32(uint32_t address, const uint32_t *source) {
  if (out_of_range(address, 4u * BUFFER_WORDS)) return FLASHDEV_RANGE;
  /* 16 words are 64 bytes, so this alignment keeps the buffer from straddling a block end. */
  if (address & 63u) return FLASHDEV_ALIGN;
  const uint32_t b = block_of(address);
  put(b, FLASH3615_CMD_READ);
  /* Under the interrupt lock, so that no interrupt stretches the hand-over past the chips'
   * patience. */
  vt3615_int_lock_t lock = vt3615_int_lock();
  const int rc = buffer_open(b);
  vt3615_int_unlock(lock);
  if (rc) return rc;
  buffer_fill(b, address, BUFFER_WORDS, source);
  /* FLASHDEV_OK means that the program was started. Its end and any device error have to be read
     from the status afterwards, and nothing is compared here. */
  return FLASHDEV_OK;
}

/* Starts the erase and returns while it runs; flash3615_status_read shows when it is over. */
int flash3615_single_block_clear(uint32_t address) {
  const uint32_t b = block_of(address);
  put(b, FLASH3615_CMD_READ);
  put(b, FLASH3615_CMD_ERASE);
  put(b, FLASH3615_CMD_CONFIRM);
  return FLASHDEV_OK;
}

int flash3615_single_block_clear_suspend(uint32_t address) {
  put(block_of(address), FLASH3615_CMD_SUSPEND);
  return FLASHDEV_OK;
}

/* The confirm command also resumes a suspended erase. This call returns at once, while
   flash3615_clear_resume waits for the end and restores read mode. */
int flash3615_single_block_clear_resume(uint32_t address) {
  put(block_of(address), FLASH3615_CMD_CONFIRM);
  return FLASHDEV_OK;
}

int flash3615_clear_resume(uint32_t address) {
  const uint32_t b = block_of(address);
  put(b, FLASH3615_CMD_CONFIRM);
  int rc = wait_ready(b, flash3615_max_erase_timeout);
  if (rc) return rc;
  put(b, FLASH3615_CMD_READ);
  return FLASHDEV_OK;
}

/* Leaves the devices answering with status, so a caller needs flash3615_reset before it reads data
   directly. */
int flash3615_status_read(uint32_t address, uint32_t *status, int mode) {
  (void)mode;
  const uint32_t b = block_of(address);
  put(b, FLASH3615_CMD_STATUS);
  *status = get(b);
  return FLASHDEV_OK;
}

int flash3615_query_block_status_read(uint32_t address, uint32_t *word, int mode) {
  (void)mode;
  const uint32_t b = block_of(address);
  put(b, FLASH3615_CMD_READ);
  put(b, FLASH3615_CMD_QUERY);
  *word = get(b + 8u);
  put(b, FLASH3615_CMD_READ);
  return FLASHDEV_OK;
}

int flash3615_block_lock_status_get(uint32_t address, uint32_t *locked) {
  if (out_of_range(address, 4)) return FLASHDEV_RANGE;
  if (address & 3u) return FLASHDEV_ALIGN;
  uint32_t word;
  flash3615_query_block_status_read(address, &word, 0);
  *locked = word & 1u;
  return FLASHDEV_OK;
}

int flash3615_block_lock(uint32_t address) {
  (void)address;
  return FLASHDEV_OK;
}

/* On success the devices still answer with status, so a reset must come before direct data reads. */
int flash3615_all_blocks_unlock(void) {
  put(FLASH3615_BASE, FLASH3615_CMD_READ);
  put(FLASH3615_BASE, FLASH3615_CMD_LOCK);
  put(FLASH3615_BASE, FLASH3615_CMD_CONFIRM);
  return wait_ready(FLASH3615_BASE, flash3615_max_erase_timeout);
}

/* Plain reads in read mode; a range outside the flash reads nothing. */
int flash3615_read32(uint32_t address, uint32_t *value) { return flash3615_block_read32(address, 1, value); }

int flash3615_block_read32(uint32_t address, uint32_t count, uint32_t *destination) {
  if (out_of_range(address, 4ull * count)) return FLASHDEV_RANGE;
  /* Tested after the range, so an empty read beyond the end gives FLASHDEV_RANGE, whereas an empty
     write there gives FLASHDEV_OK. */
  if (count == 0) return FLASHDEV_OK;
  put(block_of(address), FLASH3615_CMD_READ);
  for (uint32_t i = 0; i < count; ++i) destination[i] = get(address + 4u * i);
  return FLASHDEV_OK;
}

/* The larger of the two devices' CFI bytes at a byte offset. */
static uint32_t cfi_byte(uint32_t offset) {
  uint32_t w = get(FLASH3615_BASE + offset);
  uint32_t lo = w & 0xFFu, hi = (w >> 16) & 0xFFu;
  return lo > hi ? lo : hi;
}

/* Each query entry takes one 32-bit word, so byte offset 0x80 is entry 0x20. The entries are
   powers of two: a typical 9 with a maximum 2 gives 512 us times 4, or 2.048 ms. A pair with a
   zero in it leaves its old limit in force. */
void flash3615_flash_timeouts_get(void) {
  put(FLASH3615_BASE, FLASH3615_CMD_READ);
  put(FLASH3615_BASE, FLASH3615_CMD_QUERY);
  const uint32_t buffer_typ = cfi_byte(0x80), erase_typ = cfi_byte(0x84);
  const uint32_t buffer_max = cfi_byte(0x90), erase_max = cfi_byte(0x94);
  /* The entries must be read before this, since the same addresses return flash data afterwards. */
  flash3615_reset();
  flashdev_cfi_timeouts(buffer_typ, erase_typ, buffer_max, erase_max);
}
