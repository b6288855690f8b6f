/* The unit's four chips under the common flash management. The management's words are
 * the bus's 32-bit values, kept most significant half first as everywhere in this flash
 * (the host reads them so): each word is two 16-bit units, the high one at the lower
 * address, whatever the byte order of the unit's own memory. */
#include "flash3741.h"
#include "vtflash_port.h"
#include "zpr_sim.h"

#define CHUNK_WORDS 32u /* one buffered program over the four chips */

static void split(const uint32_t *words, uint32_t n, uint16_t *halves) {
  for (uint32_t i = 0; i < n; ++i) halves[2 * i] = (uint16_t)(words[i] >> 16), halves[2 * i + 1] = (uint16_t)words[i];
}

static void join(const uint16_t *halves, uint32_t n, uint32_t *words) {
  for (uint32_t i = 0; i < n; ++i) words[i] = (uint32_t)halves[2 * i] << 16 | halves[2 * i + 1];
}

static int block_write32(uint32_t address, uint32_t count, const uint32_t *source) {
  uint16_t halves[2 * CHUNK_WORDS];
  if (count == 0) return flash3741_block_write16(address, 0, (const uint16_t *)(const void *)source);
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < CHUNK_WORDS ? count - done : CHUNK_WORDS;
    split(source + done, n, halves);
    const int rc = flash3741_block_write16(address + 4u * done, 2u * n, halves);
    if (rc) return rc;
    done += n;
  }
  return FLASH3741_OK;
}

static int block_read32(uint32_t address, uint32_t count, uint32_t *destination) {
  uint16_t halves[2 * CHUNK_WORDS];
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = count - done < CHUNK_WORDS ? count - done : CHUNK_WORDS;
    const int rc = flash3741_block_read16(address + 4u * done, 2u * n, halves);
    if (rc) return rc;
    join(halves, n, destination + done);
    done += n;
  }
  return FLASH3741_OK;
}

/* The block configuration word of lane 0 (its chip word 2 in query mode): the older units'
 * start-up tests its bit 1. */
static int lane0_config_read(uint32_t address, uint32_t *word, int mode) {
  (void)mode;
  const uint32_t b = address & FLASH3741_BLOCK_MASK;
  sim_reg_write16(b, FLASH3741_CMD_READ);
  sim_reg_write16(b, FLASH3741_CMD_QUERY);
  *word = sim_reg_read16(b + 8u * 2u);
  flash3741_reset();
  return FLASH3741_OK;
}

/* A suspended erase resumed on every chip that holds one and waited for. */
static int clear_resume(uint32_t address) {
  flash3741_single_block_clear_resume(address);
  const uint64_t start = vtflash_ticks();
  const double period = vtflash_tick_period();
  for (;;) {
    uint32_t state;
    flash3741_block_clear_resume_status_read(address, &state);
    if (state == FLASH3741_ERASE_DONE) break;
    if ((double)(vtflash_ticks() - start) * period >= flash3741_max_erase_timeout) return FLASH3741_TIMEOUT;
  }
  flash3741_reset();
  return FLASH3741_OK;
}

const vtflash_chip_ops vtflash_chip3741 = {
    .clear = flash3741_clear,
    .write32 = flash3741_write32,
    .block_write32 = block_write32,
    .block_read32 = block_read32,
    .status_read = flash3741_status_read,
    .query_block_status_read = lane0_config_read,
    .clear_resume = clear_resume,
    .reset = flash3741_reset,
    .timeouts_get = flash3741_flash_timeouts_get,
};

uint32_t vtflash_board_status(uint32_t address) {
  uint32_t all = 0, any = 0;
  flash3741_status_read(address, &all, 0);
  flash3741_status_read(address, &any, 1);
  return (all & FLASH3741_ST_READY) | (any & FLASH3741_ST_LOCKED);
}

int vtflash_board_unit_read(uint32_t address, uint32_t *destination) {
  return block_read32(address, VTFLASH_UNIT_WORDS, destination);
}

int vtflash_board_unit_program(uint32_t address, const uint32_t *source) {
  uint16_t halves[2 * VTFLASH_UNIT_WORDS];
  split(source, VTFLASH_UNIT_WORDS, halves);
  return flash3741_aligned_block_write16(address, halves);
}

void vtflash_board_reset(void) { flash3741_reset(); }
void vtflash_board_erase_start(uint32_t address) { flash3741_single_block_clear(address); }
void vtflash_board_erase_suspend(uint32_t address) { flash3741_single_block_clear_suspend(address); }
void vtflash_board_erase_resume(uint32_t address) { flash3741_single_block_clear_resume(address); }

unsigned vtflash_board_erase_state(uint32_t address) {
  uint32_t state = FLASH3741_ERASE_RUNNING;
  flash3741_block_clear_resume_status_read(address, &state);
  return state;
}

unsigned vtflash_board_resume_state(uint32_t address) { return vtflash_board_erase_state(address); }

/* The older recorder layout keeps its configuration header at the very start of the area. */
int vtflash_board_recorder_old_layout(void) {
  uint32_t first = VTFLASH_NONE;
  return block_read32(VTFLASH_BASE, 1, &first) == 0 && first == VTFLASH_FLREC_MAGIC;
}
