/* Running a flash function from RAM. The board's code does not run out of the flash it
 * programs here, so nothing is copied: the accepted functions and their code lengths are
 * a table, checked as a copy would be (at most 8192 words up to and including the
 * return), and the function is then called where it is. */
#include "flash3615_ram_internal.h"

int flash3615_ram_clear(uintptr_t address, uintptr_t length, uintptr_t unused) {
  (void)unused;
  return flash3615_clear((uint32_t)address, (uint32_t)length);
}
int flash3615_ram_write32(uintptr_t address, uintptr_t value, uintptr_t unused) {
  (void)unused;
  return flash3615_write32((uint32_t)address, (uint32_t)value);
}
int flash3615_ram_block_write32(uintptr_t address, uintptr_t count, uintptr_t source) {
  return flash3615_block_write32((uint32_t)address, (uint32_t)count, (const uint32_t *)source);
}
int flash3615_ram_block_lock(uintptr_t address, uintptr_t unused, uintptr_t unused2) {
  (void)unused, (void)unused2;
  return flash3615_block_lock((uint32_t)address);
}
int flash3615_ram_all_blocks_unlock(uintptr_t unused, uintptr_t unused2, uintptr_t unused3) {
  (void)unused, (void)unused2, (void)unused3;
  return flash3615_all_blocks_unlock();
}
int flash3615_ram_query_block_status_read(uintptr_t address, uintptr_t word, uintptr_t mode) {
  return flash3615_query_block_status_read((uint32_t)address, (uint32_t *)word, (int)mode);
}
int flash3615_ram_status_read(uintptr_t address, uintptr_t status, uintptr_t mode) {
  return flash3615_status_read((uint32_t)address, (uint32_t *)status, (int)mode);
}

struct flash3615_ram_code flash3615_ram_codes[] = {
    {flash3615_ram_clear, 96},
    {flash3615_ram_write32, 72},
    {flash3615_ram_block_write32, 180},
    {flash3615_ram_block_lock, 4},
    {flash3615_ram_all_blocks_unlock, 48},
    {flash3615_ram_query_block_status_read, 28},
    {flash3615_ram_status_read, 16},
};
const unsigned flash3615_ram_code_count = sizeof flash3615_ram_codes / sizeof flash3615_ram_codes[0];

int flash3615_function_execute_in_ram(flash3615_ram_fn function, uintptr_t a, uintptr_t b, uintptr_t c) {
  for (unsigned i = 0; i < flash3615_ram_code_count; ++i) {
    if (flash3615_ram_codes[i].function != function) continue;
    if (flash3615_ram_codes[i].words > FLASH3615_RAM_AREA_WORDS) return FLASH3615_TOO_LONG;
    return function(a, b, c);
  }
  return FLASH3615_NOT_IN_RAM;
}
