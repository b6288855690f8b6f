/* The unit's routines that may run while the whole array is busy: the driver's own wrapper
 * and the table of accepted routines with their code words up to the return, as the
 * unit's build measures them (the call and the common wrappers are the VT3615's
 * flash3615_ram.c). */
#include <flashdev_board.h>

int flash3741_ram_block_write16(uintptr_t address, uintptr_t count, uintptr_t source) {
  return flash3741_block_write16((uint32_t)address, (uint32_t)count, (const uint16_t *)source);
}

struct flashdev_ram_code flash3741_ram_codes[] = {
    {flash3741_ram_clear, 112},
    {flash3741_ram_write32, 96},
    {flash3741_ram_block_write16, 240},
    {flash3741_ram_block_lock, 60},
    {flash3741_ram_all_blocks_unlock, 56},
    {flash3741_ram_query_block_status_read, 64},
};
const unsigned flash3741_ram_code_count = sizeof flash3741_ram_codes / sizeof flash3741_ram_codes[0];
