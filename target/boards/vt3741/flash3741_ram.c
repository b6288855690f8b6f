/* Running a flash routine while the whole array is busy. The unit copies the routine to a
 * buffer in RAM and calls the copy; here the image's code does not live in the flash it
 * programs, so the accepted routines and their lengths up to the return are a table,
 * checked as the copy would check them, and the routine is then called where it is. */
#include "flash3741.h"

#define COPY_LIMIT_WORDS 0xE000u

int flash3741_ram_clear(uintptr_t address, uintptr_t length, uintptr_t unused) {
  (void)unused;
  return flash3741_clear((uint32_t)address, (uint32_t)length);
}
int flash3741_ram_write32(uintptr_t address, uintptr_t value, uintptr_t unused) {
  (void)unused;
  return flash3741_write32((uint32_t)address, (uint32_t)value);
}
int flash3741_ram_block_write16(uintptr_t address, uintptr_t count, uintptr_t source) {
  return flash3741_block_write16((uint32_t)address, (uint32_t)count, (const uint16_t *)source);
}
int flash3741_ram_block_lock(uintptr_t address, uintptr_t unused, uintptr_t unused2) {
  (void)unused, (void)unused2;
  return flash3741_block_lock((uint32_t)address);
}
int flash3741_ram_all_blocks_unlock(uintptr_t unused, uintptr_t unused2, uintptr_t unused3) {
  (void)unused, (void)unused2, (void)unused3;
  return flash3741_all_blocks_unlock();
}
int flash3741_ram_query_block_status_read(uintptr_t address, uintptr_t status, uintptr_t mode) {
  return flash3741_query_block_status_read((uint32_t)address, (uint32_t *)status, (int)mode);
}

/* Code words up to and including the return, as the unit's build measures them. */
static const struct {
  flash3741_ram_fn function;
  uint32_t words;
} accepted[] = {
    {flash3741_ram_clear, 112},
    {flash3741_ram_write32, 96},
    {flash3741_ram_block_write16, 240},
    {flash3741_ram_block_lock, 60},
    {flash3741_ram_all_blocks_unlock, 56},
    {flash3741_ram_query_block_status_read, 64},
};

int flash3741_function_execute_in_ram(flash3741_ram_fn function, uintptr_t a, uintptr_t b, uintptr_t c) {
  for (unsigned i = 0; i < sizeof accepted / sizeof accepted[0]; ++i) {
    if (accepted[i].function != function) continue;
    if (accepted[i].words > COPY_LIMIT_WORDS) return FLASH3741_TOO_LONG;
    return function(a, b, c);
  }
  return FLASH3741_NOT_IN_RAM;
}
