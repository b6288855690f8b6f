/* What the flash management's sources share: the chip in use, header reads and writes
 * that store the chip's result, and the handle's registration by tag. */
#ifndef ZPR_VTFLASH_INTERNAL_H
#define ZPR_VTFLASH_INTERNAL_H

#include "vtflash.h"
#include "vtflash_port.h"

extern const vtflash_chip_ops *vtflash_chip;

static inline uint32_t vtflash_area_end(void) { return VTFLASH_BASE + vtflash_flash_size(); }

/* A chip result into the chip word, and into the module word when it failed; 0 or it. */
int vtflash_chip_result(int rc);
int vtflash_header_read(uint32_t block, uint32_t header[VTFLASH_HEADER_WORDS]);
int vtflash_header_write(uint32_t block, const uint32_t header[VTFLASH_HEADER_WORDS]);
/* 24 header words with the given fields, the rest erased. */
void vtflash_header_make(uint32_t header[VTFLASH_HEADER_WORDS], uint32_t tag, uint32_t slot, uint32_t subslot,
                         uint32_t sequence, uint32_t count, uint32_t previous, uint32_t next);
/* Marker over "vali", erase, "vali" again: a block released. */
int vtflash_block_release(uint32_t block);
int vtflash_is_tag(uint32_t word);
/* Registers a head by its tag and slots; 0 when the slots are out of range. */
int vtflash_register(vtflash_handle_type *h, uint32_t block, const uint32_t *header);
void vtflash_handle_clear(vtflash_handle_type *h);
/* The HEAD block erased and programmed back with the recorder set-up (configuration header
 * and entries) of the slots whose bit is set in keep; 0 or the chip result. */
int vtflash_flrec_head_keep(uint32_t head, uint32_t keep);

#endif
