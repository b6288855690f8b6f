/* The fuzz targets' flash: a chip model in memory (programs only clear bits and verify,
 * erases set whole blocks to ones), and allocations below 4 GB for the code that takes a
 * RAM address as a 32-bit board address, each ending at a guard page. */
#ifndef ZPR_FUZZ_FLASH_H
#define ZPR_FUZZ_FLASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t fuzz_flash[];
uint32_t fuzz_flash_word(uint32_t address);
void fuzz_flash_put(uint32_t address, uint32_t value); /* a word as a reset or damage left it */
void fuzz_flash_format(void);                          /* every block free */

void *fuzz_calloc(size_t n, size_t size);
void fuzz_free(void *p);

#ifdef __cplusplus
}
#endif
#endif
