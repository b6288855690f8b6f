/* The VT3615's routines that may run from RAM: the driver's own wrappers and the table of
 * accepted routines with their code words, as the board's build measures them (the call is
 * flash3615_ram.c's). */
#include "flash3615_ram_internal.h"

int flash3615_ram_block_write32(uintptr_t address, uintptr_t count, uintptr_t source) {
  return flash3615_block_write32((uint32_t)address, (uint32_t)count, (const uint32_t *)source);
}
int flash3615_ram_status_read(uintptr_t address, uintptr_t status, uintptr_t mode) {
  return flash3615_status_read((uint32_t)address, (uint32_t *)status, (int)mode);
}

flash3615_ram_code flash3615_ram_codes[] = {
    {flash3615_ram_clear, 96},
    {flash3615_ram_write32, 72},
    {flash3615_ram_block_write32, 180},
    {flash3615_ram_block_lock, 4},
    {flash3615_ram_all_blocks_unlock, 48},
    {flash3615_ram_query_block_status_read, 28},
    {flash3615_ram_status_read, 16},
};
const unsigned flash3615_ram_code_count = sizeof flash3615_ram_codes / sizeof flash3615_ram_codes[0];
