/* Running a flash routine from RAM, on both PowerPC boards (built per board with its
 * flashdev_board.h). The board copies the routine to a RAM area and calls the copy; here
 * the image's code does not live in the flash it programs, so nothing is copied: the
 * accepted routines and their code lengths are the board's table, checked as a copy would
 * be, and the routine is then called where it is. The routines common to both boards'
 * drivers are wrapped here; the board's own ones beside its table. */
#include <flashdev_board.h>

int flashdev_ram_clear(uintptr_t address, uintptr_t length, uintptr_t unused) {
  (void)unused;
  return flashdev_clear((uint32_t)address, (uint32_t)length);
}
int flashdev_ram_write32(uintptr_t address, uintptr_t value, uintptr_t unused) {
  (void)unused;
  return flashdev_write32((uint32_t)address, (uint32_t)value);
}
int flashdev_ram_block_lock(uintptr_t address, uintptr_t unused, uintptr_t unused2) {
  (void)unused, (void)unused2;
  return flashdev_block_lock((uint32_t)address);
}
int flashdev_ram_all_blocks_unlock(uintptr_t unused, uintptr_t unused2, uintptr_t unused3) {
  (void)unused, (void)unused2, (void)unused3;
  return flashdev_all_blocks_unlock();
}
int flashdev_ram_query_block_status_read(uintptr_t address, uintptr_t word, uintptr_t mode) {
  return flashdev_query_block_status_read((uint32_t)address, (uint32_t *)word, (int)mode);
}

int flashdev_function_execute_in_ram(flashdev_ram_fn function, uintptr_t a, uintptr_t b, uintptr_t c) {
  for (unsigned i = 0; i < flashdev_ram_code_count; ++i) {
    if (flashdev_ram_codes[i].function != function) continue;
    if (flashdev_ram_codes[i].words > FLASHDEV_RAM_AREA_WORDS) return FLASHDEV_TOO_LONG;
    return function(a, b, c);
  }
  return FLASHDEV_NOT_IN_RAM;
}
