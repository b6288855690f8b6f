/* What application burn and load take of the VT3741: its section's names of the layout
 * words, where the image and the host memory may lie, and no multiprocessor options (no
 * room kept, words 78-81 of the record stay erased). */
#ifndef ZPR_VTFLASH_APPL_PORT_H
#define ZPR_VTFLASH_APPL_PORT_H

#include <stddef.h>
#include <stdint.h>

#include "vtflash_appl.h"
#include "vtflash_port.h"

/* The section's words by their part in the record (the VT3615's names in brackets). */
#define VTFLASH_CFG_PROGRAM_END end_of_prog     /* memptr_program_end */
#define VTFLASH_CFG_HOSTMEM_START hostmem_start /* memptr_hostmem_start */
#define VTFLASH_CFG_MALLOC_START MallocSecStart /* memptr_malloc_start */
#define VTFLASH_CFG_HOSTMEM_INFO hostmem_addr   /* memptr_hostmem_info_addr */
#define VTFLASH_CFG_APPL_NAME ppc_appl          /* appl_name */

/* The image: local memory from its first mapped address up to the program's end (its low
 * 24 bits, as the start-up takes it); its length in bytes, 0 when that end lies outside
 * local RAM. */
#define VTFLASH_APPL_IMAGE_BASE ZPR_VT3741_LOCAL_BASE
static inline uint32_t vtflash_appl_image_bytes(void) {
  const uint32_t end = vt3741_cfg_section->end_of_prog & 0xFFFFFFu;
  const uint32_t local = vt3741_cfg_section->local_ram_size;
  if (end < ZPR_VT3741_LOCAL_BASE || end >= local || end >= ZPR_VT3741_GLOBAL_RAM) return 0;
  return (end & ~3u) + 4u - ZPR_VT3741_LOCAL_BASE;
}

/* Host memory lies in global RAM, above the section. */
static inline int vtflash_appl_host_memory_fits(uint32_t start, uint32_t size) {
  uint32_t global = vt3741_cfg_section->global_ram_size;
  if (global > ZPR_VT3741_GLOBAL_RAM_MAX) global = ZPR_VT3741_GLOBAL_RAM_MAX;
  return start >= ZPR_VT3741_GLOBAL_RAM + ZPR_VT3741_CFG_SIZE &&
         (uint64_t)start + size <= (uint64_t)ZPR_VT3741_GLOBAL_RAM + global;
}

#define VTFLASH_APPL_NO_OPTIONS VTFLASH_NONE
static inline uint32_t vtflash_appl_option_words(void) { return 0; }
static inline uint32_t *vtflash_appl_options(uint32_t words) {
  (void)words;
  return NULL;
}
static inline int vtflash_appl_options_valid(void) { return 0; }
static inline uint32_t vtflash_appl_option_reserved(void) { return VTFLASH_NONE; }
static inline int vtflash_appl_options_wanted(uint32_t words) {
  (void)words;
  return 0;
}
static inline void vtflash_appl_options_loaded(int stored, uint32_t reserved) { (void)stored, (void)reserved; }

#endif
