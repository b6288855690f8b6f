/* The VT3615's chip under the common flash management: the driver's operations as the
 * management calls them, and the background state machine's steps on its two devices,
 * whose status word shows each device's bits on its own (bits 7-0 and 23-16). */
#include "flash3615.h"
#include "vtflash_port.h"
#include "zpr_sim.h"

const vtflash_chip_ops vtflash_chip3615 = {
    .clear = flash3615_clear,
    .write32 = flash3615_write32,
    .block_write32 = flash3615_block_write32,
    .block_read32 = flash3615_block_read32,
    .status_read = flash3615_status_read,
    .query_block_status_read = flash3615_query_block_status_read,
    .clear_resume = flash3615_clear_resume,
    .reset = flash3615_reset,
    .timeouts_get = flash3615_flash_timeouts_get,
};

uint32_t vtflash_board_status(uint32_t address) {
  uint32_t st = 0;
  flash3615_status_read(address, &st, 0);
  return st;
}

int vtflash_board_unit_read(uint32_t address, uint32_t *destination) {
  return flash3615_block_read32(address, VTFLASH_UNIT_WORDS, destination);
}

int vtflash_board_unit_program(uint32_t address, const uint32_t *source) {
  return flash3615_aligned_block_write32(address, source);
}

void vtflash_board_reset(void) { flash3615_reset(); }
void vtflash_board_erase_start(uint32_t address) { flash3615_single_block_clear(address); }
void vtflash_board_erase_suspend(uint32_t address) { flash3615_single_block_clear_suspend(address); }
void vtflash_board_erase_resume(uint32_t address) { flash3615_single_block_clear_resume(address); }

/* After a suspend: either device's suspended bit keeps the erase suspended. */
unsigned vtflash_board_erase_state(uint32_t address) {
  const uint32_t st = vtflash_board_status(address);
  if ((st & (FLASH3615_ST_READY | FLASH3615_ST_SUSPENDED)) == FLASH3615_ST_READY) return VTFLASH_ERASE_DONE;
  return st & FLASH3615_ST_SUSPENDED ? VTFLASH_ERASE_SUSPENDED : VTFLASH_ERASE_RUNNING;
}

/* After a resume: the resume reaches both devices at once, so they leave suspension together. */
unsigned vtflash_board_resume_state(uint32_t address) {
  const uint32_t st = vtflash_board_status(address);
  if ((st & FLASH3615_ST_READY) != FLASH3615_ST_READY) return VTFLASH_ERASE_RUNNING;
  return (st & FLASH3615_ST_SUSPENDED) == FLASH3615_ST_SUSPENDED ? VTFLASH_ERASE_SUSPENDED : VTFLASH_ERASE_DONE;
}

/* The board's switch: 0 written, the inverted read-back. */
#define SWITCH_REGISTER 0x10000034u
uint32_t vtflash_board_switch(void) {
  sim_reg_write32(SWITCH_REGISTER, 0);
  return ~sim_reg_read32(SWITCH_REGISTER);
}
