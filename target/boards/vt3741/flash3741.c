/* Command sequences of the VT3741's four flash chips. Each chip is reached only through
 * its own lane, so every command goes to the lanes it concerns one by one; a time-out
 * or a locked block returns at once and leaves the chips in whatever mode they are. The
 * poll, the read-back and the CFI time-outs are the VT3615's flash3615_dev.c. */
#include <flashdev_board.h>

/* Erases, programs, locks and queries a flash that is four 16-bit chips side by side, where
   consecutive words of the address space fall on consecutive lanes. Blocking calls check the
   range, start the command on the lanes concerned, poll each chip's status and return the chips to
   read-array mode before data is compared. The background calls only start, suspend, resume or
   sample an operation and return, so their caller has to follow progress through the status reads.
   The chips' current mode is the shared state: after a command a read yields status or query data,
   not contents, until a read-array command is given. */
#define CHUNK_WORDS 64u

static void put(uint32_t address, uint16_t value) { flashdev_put(address, value); }
static uint16_t get(uint32_t address) { return flashdev_get(address); }
static void barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

static uint32_t block_of(uint32_t address) { return address & FLASH3741_BLOCK_MASK; }
/* A lane's commands go to that chip's first word in the block: lane 0 at block + 0, lane 3 at
   block + 6. */
static uint32_t lane_address(uint32_t block, unsigned lane) { return block + 2u * lane; }
static uint32_t global_address(unsigned lane) { return FLASH3741_BASE + 2u * lane; }

/* Every chip back to read-array mode, each store followed by an instruction sync. */
void flash3741_reset(void) {
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(global_address(k), FLASH3741_CMD_READ);
    barrier();
  }
}

/* Polls one lane's status until the chip is ready: 0, 10 or 7. */
static int wait_lane(uint32_t lane_addr, double limit) { return flashdev_wait(lane_addr, limit, 0); }

/* 2 when [address, address + size) leaves the usable window, 3 for an odd address. */
static int check(uint32_t address, uint64_t size) {
  /* The sum is formed in 64 bits so that a large size cannot wrap round and pass. The range is
     tested first, so an odd address outside the window reports the range error. */
  if (address < FLASH3741_BASE || (uint64_t)address + size > FLASH3741_END) return FLASH3741_RANGE;
  return address & 1u ? FLASH3741_ODD : FLASH3741_OK;
}

/* Erases whole blocks: the start is rounded down to its block, and every block the range touches
   goes completely. Four bytes starting two bytes below a block boundary erase both neighbouring
   blocks. A length of zero erases nothing and succeeds. */
int flash3741_clear(uint32_t address, uint32_t length) {
  int rc = check(address, length);
  if (rc) return rc;
  if (length & 1u) return FLASH3741_ODD;
  if (length == 0) return FLASH3741_OK;
  const uint64_t end = (uint64_t)address + length;
  /* The 64-bit counter cannot wrap when the last block ends at the top of the 32-bit address
     space. */
  for (uint64_t base = block_of(address); base < end; base += FLASH3741_BLOCK) {
    const uint32_t b = (uint32_t)base;
    for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
      put(lane_address(b, k), FLASH3741_CMD_READ);
      put(lane_address(b, k), FLASH3741_CMD_ERASE);
      put(lane_address(b, k), FLASH3741_CMD_CONFIRM);
    }
    /* The waits begin only after all four chips were started, so the erases of one block overlap
       in time. */
    for (unsigned k = 0; k < FLASH3741_LANES; ++k)
      if ((rc = wait_lane(lane_address(b, k), flash3741_max_erase_timeout)) != 0) return rc;
  }
  flash3741_reset();
  return FLASH3741_OK;
}

static void program_word(uint32_t address, uint16_t value) {
  put(address, FLASH3741_CMD_READ);
  put(address, FLASH3741_CMD_PROGRAM);
  put(address, value);
}

static uint32_t lane_of_word(uint32_t address) {
  return lane_address(block_of(address), FLASH3741_LANE(address));
}

int flash3741_write16(uint32_t address, uint16_t value) {
  int rc = check(address, 2);
  if (rc) return rc;
  program_word(address, value);
  if ((rc = wait_lane(lane_of_word(address), flash3741_max_write_buffer_timeout)) != 0) return rc;
  /* The chip still answers with status after programming; the read-back below needs read-array
     mode. */
  flash3741_reset();
  return flashdev_settles(address, value) ? FLASH3741_OK : FLASH3741_VERIFY;
}

/* The high half goes to the lower address. Two neighbouring words always lie on different chips,
   so both programs run at once. The address need only be even: from lane 3 the second word is on
   lane 0 of the next row, perhaps in the next block, which is why each word's status address is
   worked out separately. */
int flash3741_write32(uint32_t address, uint32_t value) {
  int rc = check(address, 4);
  if (rc) return rc;
  const uint16_t high = (uint16_t)(value >> 16), low = (uint16_t)value;
  program_word(address, high);
  program_word(address + 2u, low);
  if ((rc = wait_lane(lane_of_word(address), flash3741_max_write_buffer_timeout)) != 0) return rc;
  if ((rc = wait_lane(lane_of_word(address + 2u), flash3741_max_write_buffer_timeout)) != 0) return rc;
  flash3741_reset();
  return flashdev_settles(address, high) && flashdev_settles(address + 2u, low) ? FLASH3741_OK : FLASH3741_VERIFY;
}

/* The words of the next buffered program from a and the chips they reach: lanes
 * [*first, *first + *lanes), *per_chip words on each. */
static uint32_t chunk_of(uint32_t a, uint32_t left, unsigned *first, unsigned *lanes, uint32_t *per_chip) {
  /* With 100 words left at lane 0 this takes 64 words, 16 per chip. With 10 left it takes 8, two
     per chip, and the next call takes the last 2 on lanes 0 and 1. */
  uint32_t c = left < CHUNK_WORDS ? left : CHUNK_WORDS;
  const unsigned lane = FLASH3741_LANE(a);
  *first = lane, *per_chip = 1;
  if (lane == 0 && c >= 4) {
    c &= ~3u, *lanes = 4, *per_chip = c / 4u;
  } else if (lane == 0) {
    *lanes = c;
  } else {
    /* A start off lane 0 takes single words up to lane 3, so that the next chunk begins on lane 0.
       From lane 2 that is at most 2 words. */
    const uint32_t room = 4u - lane; /* up to lane 3 */
    if (c > room) c = room;
    *lanes = c;
  }
  const uint32_t block_end = block_of(a) + FLASH3741_BLOCK;
  /* A buffered program must stay in one block, as its commands go to one block's addresses. Only a
     full four-lane chunk can reach past the end; since it starts on lane 0, the words left in the
     block divide evenly by four. With 8 words left, 64 become 8, two per chip. */
  if ((uint64_t)a + 2ull * c > block_end) {
    c = (block_end - a) / 2u;
    *per_chip = c / 4u;
  }
  return c;
}

int flash3741_block_write16(uint32_t address, uint32_t count, const uint16_t *source) {
  /* The byte count is formed in 64 bits; in 32 bits a count of 0x80000000 would become zero bytes
     and pass the check. */
  int rc = check(address, 2ull * count);
  if (rc) return rc;
  if (count == 0) return FLASH3741_OK;
  uint32_t a = address, left = count;
  const uint16_t *s = source;
  while (left) {
    const uint32_t b = block_of(a);
    for (unsigned k = 0; k < FLASH3741_LANES; ++k) put(lane_address(b, k), FLASH3741_CMD_READ);
    unsigned first, lanes;
    uint32_t per_chip;
    const uint32_t c = chunk_of(a, left, &first, &lanes, &per_chip);
    /* Each chip must report its buffer available before it is given a word count. */
    for (unsigned k = first; k < first + lanes; ++k) {
      put(lane_address(b, k), FLASH3741_CMD_BUFFER);
      if ((rc = wait_lane(lane_address(b, k), flash3741_max_write_buffer_timeout)) != 0) return rc;
    }
    /* The chip expects the number of words less one, so 16 words per chip are announced as 15. */
    for (unsigned k = first; k < first + lanes; ++k) put(lane_address(b, k), (uint16_t)(per_chip - 1u));
    /* Ascending addresses spread the words over the lanes by themselves, giving each chip exactly
       the count announced to it. */
    for (uint32_t i = 0; i < c; ++i) put(a + 2u * i, s[i]);
    for (unsigned k = first; k < first + lanes; ++k) put(lane_address(b, k), FLASH3741_CMD_CONFIRM);
    for (unsigned k = first; k < first + lanes; ++k)
      if ((rc = wait_lane(lane_address(b, k), flash3741_max_write_buffer_timeout)) != 0) return rc;
    flash3741_reset();
    a += 2u * c, s += c, left -= c;
  }
  /* The comparison covers the whole range once, after the last chunk has put the chips back in
     read-array mode. */
  return flashdev_verify(address, count, source);
}

/* The background state machine's program: only the buffer hand-over is waited for, each
 * under the interrupt lock so that no interrupt stretches it past the chip's patience. */
int flash3741_aligned_block_write16(uint32_t address, const uint16_t *source) {
  int rc = check(address, 2u * CHUNK_WORDS);
  if (rc) return rc;
  /* The start must be a multiple of 128 bytes, one full chunk of 64 words; any other start gives
     the same code as an odd address. */
  if (address & 127u) return FLASH3741_ODD;
  const uint32_t b = block_of(address);
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) put(lane_address(b, k), FLASH3741_CMD_READ);
  barrier();
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    /* The lock is taken per lane and released before the result is looked at, so interrupts can
       come in between lanes and a time-out does not leave them off. */
    const uint32_t lock = vt3741_lock();
    rc = flashdev_wait(lane_address(b, k), flash3741_max_write_buffer_timeout, 1);
    vt3741_unlock(lock);
    if (rc) return rc;
  }
  barrier();
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) put(lane_address(b, k), CHUNK_WORDS / FLASH3741_LANES - 1u);
  barrier();
  for (uint32_t i = 0; i < CHUNK_WORDS; ++i) put(address + 2u * i, source[i]);
  /* The programs are only started here. The chips stay out of read-array mode, and the caller must
     poll the status before reading data or starting the next program. */
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) put(lane_address(b, k), FLASH3741_CMD_CONFIRM);
  return FLASH3741_OK;
}

int flash3741_block_lock(uint32_t address) {
  int rc = check(address, 2);
  if (rc) return rc;
  const uint32_t b = block_of(address);
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(lane_address(b, k), FLASH3741_CMD_READ);
    put(lane_address(b, k), FLASH3741_CMD_LOCK_SETUP);
    put(lane_address(b, k), FLASH3741_CMD_LOCK);
  }
  if ((rc = wait_lane(lane_address(b, 0), flash3741_max_write_buffer_timeout)) != 0) return rc;
  flash3741_reset();
  return FLASH3741_OK;
}

/* Needs no block address: one command sequence per chip, given at the start of the flash, releases
   all its blocks, so the wait uses the longer-running erase limit. */
int flash3741_all_blocks_unlock(void) {
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(global_address(k), FLASH3741_CMD_READ);
    put(global_address(k), FLASH3741_CMD_LOCK_SETUP);
    put(global_address(k), FLASH3741_CMD_CONFIRM);
  }
  int rc = wait_lane(global_address(0), flash3741_max_erase_timeout);
  if (rc) return rc;
  flash3741_reset();
  return FLASH3741_OK;
}

/* Chip word offset w of lane k in block b. */
static uint32_t chip_word(uint32_t b, uint32_t w, unsigned k) { return b + 8u * w + 2u * k; }

int flash3741_block_lock_status_get(uint32_t address, uint32_t *locked) {
  int rc = check(address, 2);
  if (rc) return rc;
  const uint32_t b = block_of(address);
  put(lane_address(b, 0), FLASH3741_CMD_READ);
  put(lane_address(b, 0), FLASH3741_CMD_QUERY);
  *locked = get(chip_word(b, 2, 0)) & 1u;
  flash3741_reset();
  return FLASH3741_OK;
}

/* Only starts the erase, with no range check and no wait; the outcome has to be polled. */
int flash3741_single_block_clear(uint32_t address) {
  const uint32_t b = block_of(address);
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(lane_address(b, k), FLASH3741_CMD_READ);
    put(lane_address(b, k), FLASH3741_CMD_ERASE);
    put(lane_address(b, k), FLASH3741_CMD_CONFIRM);
  }
  return FLASH3741_OK;
}

/* Reads status without asking for it first, so the chips must still be in status mode, as they are
   after an erase was started. A chip that has already finished gets no suspend command. */
int flash3741_single_block_clear_suspend(uint32_t address) {
  const uint32_t b = block_of(address);
  for (unsigned k = 0; k < FLASH3741_LANES; ++k)
    if (!(get(lane_address(b, k)) & FLASH3741_ST_READY)) put(lane_address(b, k), FLASH3741_CMD_SUSPEND);
  return FLASH3741_OK;
}

int flash3741_single_block_clear_resume(uint32_t address) {
  const uint32_t b = block_of(address);
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    /* Data may have been read during the suspension, so status mode is requested explicitly. Only
       chips that really are suspended get the confirm command, which here means resume. */
    put(lane_address(b, k), FLASH3741_CMD_STATUS);
    if (get(lane_address(b, k)) & FLASH3741_ST_SUSPENDED) put(lane_address(b, k), FLASH3741_CMD_CONFIRM);
  }
  return FLASH3741_OK;
}

/* One suspended chip makes the block suspended, whatever the others report; so a block
 * of which two chips were suspended never reads as finished. */
int flash3741_block_clear_resume_status_read(uint32_t address, uint32_t *state) {
  const uint32_t b = block_of(address);
  *state = FLASH3741_ERASE_DONE;
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(lane_address(b, k), FLASH3741_CMD_STATUS);
    const uint16_t status = get(lane_address(b, k));
    if ((status & (FLASH3741_ST_READY | FLASH3741_ST_SUSPENDED)) == (FLASH3741_ST_READY | FLASH3741_ST_SUSPENDED)) {
      *state = FLASH3741_ERASE_SUSPENDED;
      break;
    }
    /* A busy chip does not end the loop, because a later lane may still be suspended and that
       takes precedence. Error bits are not examined: done means that the chips are ready, not that
       the erase succeeded. */
    if (!(status & FLASH3741_ST_READY)) *state = FLASH3741_ERASE_RUNNING;
  }
  return FLASH3741_OK;
}

/* A window check that the hardware need not make: outside it the bus reaches no chip. */
static int outside(uint32_t address, uint64_t size) {
  /* Reads are bounded by the whole window, whereas programming and erasing stop at the end that
     check() uses. */
  return address < FLASH3741_BASE || (uint64_t)address + size > FLASH3741_BASE + FLASH3741_WINDOW;
}

int flash3741_read16(uint32_t address, uint16_t *value) {
  if (outside(address, 2)) return FLASH3741_RANGE;
  put(lane_address(block_of(address), 0), FLASH3741_CMD_READ);
  *value = get(address);
  return FLASH3741_OK;
}

int flash3741_block_read16(uint32_t address, uint32_t count, uint16_t *destination) {
  if (outside(address, 2ull * count)) return FLASH3741_RANGE;
  const uint32_t b = block_of(address);
  /* Read-array mode applies to a whole chip, so setting it once at the first block also serves a
     range that runs into later blocks. */
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) put(lane_address(b, k), FLASH3741_CMD_READ);
  for (uint32_t i = 0; i < count; ++i) destination[i] = get(address + 2u * i);
  return FLASH3741_OK;
}

/* Mode 0 keeps the bits that all chips show, any other mode those that at least one shows. With
   0x80 on three lanes and 0 on the fourth, mode 0 gives 0 and mode 1 gives 0x80. */
static uint32_t combine(uint32_t acc, uint32_t v, int mode) { return mode == 0 ? acc & v : acc | v; }

int flash3741_status_read(uint32_t address, uint32_t *status, int mode) {
  const uint32_t b = block_of(address);
  /* The start value is neutral for the chosen operation: all ones for AND, zero for OR. */
  uint32_t acc = mode == 0 ? 0xFFFFu : 0u;
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(lane_address(b, k), FLASH3741_CMD_STATUS);
    acc = combine(acc, get(lane_address(b, k)), mode);
  }
  *status = acc;
  return FLASH3741_OK;
}

/* Expects the chips in status mode already. Busy or suspended chips are passed over, so an
   operation in progress is not disturbed. */
int flash3741_status_clear(uint32_t address) {
  const uint32_t b = block_of(address);
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    const uint16_t status = get(lane_address(b, k));
    if ((status & (FLASH3741_ST_READY | FLASH3741_ST_SUSPENDED)) == FLASH3741_ST_READY)
      put(lane_address(b, k), FLASH3741_CMD_CLEAR_STATUS);
    barrier();
  }
  return FLASH3741_OK;
}

int flash3741_query_block_status_read(uint32_t address, uint32_t *status, int mode) {
  const uint32_t b = block_of(address);
  uint32_t acc = mode == 0 ? 0xFFFFu : 0u;
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(lane_address(b, k), FLASH3741_CMD_READ);
    put(lane_address(b, k), FLASH3741_CMD_QUERY);
    acc = combine(acc, get(chip_word(b, 2, k)), mode);
  }
  /* Leaves query mode on every lane, otherwise later data reads would return query words. */
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) put(lane_address(b, k), FLASH3741_CMD_READ);
  *status = acc;
  return FLASH3741_OK;
}

void flash3741_flash_timeouts_get(void) {
  static const uint32_t words[4] = {FLASH3741_CFI_BUFFER_TYP, FLASH3741_CFI_ERASE_TYP, FLASH3741_CFI_BUFFER_MAX,
                                    FLASH3741_CFI_ERASE_MAX};
  uint32_t most[4] = {0, 0, 0, 0};
  for (unsigned k = 0; k < FLASH3741_LANES; ++k) {
    put(global_address(k), FLASH3741_CMD_READ);
    put(global_address(k), FLASH3741_CMD_QUERY);
    for (unsigned i = 0; i < 4; ++i) {
      const uint32_t v = get(chip_word(FLASH3741_BASE, words[i], k)) & 0xFFu;
      /* Each value is the largest found on any lane, so the slowest chip sets the limits: 7, 8, 7,
         7 gives 8. */
      if (v > most[i]) most[i] = v;
    }
  }
  flash3741_reset();
  flashdev_cfi_timeouts(most[0], most[1], most[2], most[3]);
}
