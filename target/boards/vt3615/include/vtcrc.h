/* CRC-32 over a byte range read one aligned word at a time through a reader, so that the
 * same code checks RAM and flash. Polynomial 0x04C11DB7, most significant bit first,
 * initial value 0, no reflection, no final inversion. Within a word the byte at the
 * lowest address is its most significant one; the swapped variant feeds each word least
 * significant byte first. */
#ifndef ZPR_VTCRC_H
#define ZPR_VTCRC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies count words from a board address into destination; 0 when done. */
typedef int (*vtcrc_reader)(uint32_t address, uint32_t count, uint32_t *destination);

int vtcrc_read_32(uint32_t address, uint32_t count, uint32_t *destination);
uint32_t vtcrc_calculation(uint32_t address, uint32_t length, vtcrc_reader reader);
uint32_t vtcrc_swop_calculation(uint32_t address, uint32_t length, vtcrc_reader reader);
uint32_t vtcrc_generation(uint32_t address, uint32_t length);
uint32_t vtcrc_swop_generation(uint32_t address, uint32_t length);

#ifdef __cplusplus
}
#endif
#endif
