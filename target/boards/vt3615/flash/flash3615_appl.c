/* The VT3615 chip driver's short application record in the last 512 bytes of the managed
 * area, with the multiprocessor options directly below it when they are valid. Byte texts
 * are packed into words as the board's processor loads them, as in the APPL record
 * (vtflash_appl.c). */
#include <string.h>

#include "flash3615.h"
#include "vtflash_appl_port.h"
#include "zpr_sim.h"

static void pack(uint32_t *words, const void *bytes, uint32_t n) {
  const uint8_t *p = bytes;
  for (uint32_t i = 0; i < n / 4u; ++i, p += 4)
    words[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static uint32_t info_address(void) { return VTFLASH_BASE + vtflash_cfg()->flash_size - 0x200u; }

int flash3615_appl_info_write(void) {
  const struct zpr_vt3615_cfg *c = vtflash_cfg();
  uint32_t rec[FLASH3615_APPL_INFO_WORDS];
  memset(rec, 0xFF, sizeof rec);
  const uint32_t at = info_address();
  rec[0] = c->memptr_hostmem_start, rec[1] = c->hostmem_size, rec[2] = c->memptr_program_end;
  rec[3] = c->stacksize, rec[4] = c->slvfw_start;
  const uint32_t malloc_start = c->memptr_malloc_start;
  rec[5] = sim_mem_is_board(sim_board_to_ptr(malloc_start), 4) ? *(const uint32_t *)sim_board_to_ptr(malloc_start)
                                                               : VTFLASH_NONE;
  pack(rec + 6, c->appl_name, sizeof c->appl_name);
  pack(rec + 70, c->appl_date, sizeof c->appl_date);
  const uint32_t words = vtflash_appl_option_words();
  const uint32_t *options = vtflash_appl_options_valid() ? vtflash_appl_options(words) : NULL;
  if (options && words && 4ull * words <= at - VTFLASH_BASE) {
    const uint32_t below = at - 4u * words;
    int rc = flash3615_block_write32(below, words, options);
    if (rc) return rc;
    rec[74] = words, rec[75] = vtflash_appl_option_reserved(), rec[76] = VTFLASH_MP_STORED, rec[77] = below;
  } else {
    rec[76] = VTFLASH_MP_NOT_STORED;
  }
  return flash3615_block_write32(at, FLASH3615_APPL_INFO_WORDS, rec);
}

uint32_t flash3615_last_appl_size_get(void) {
  uint32_t w = VTFLASH_NONE;
  flash3615_read32(info_address() + 8u, &w);
  return w == VTFLASH_NONE ? 0 : w;
}
