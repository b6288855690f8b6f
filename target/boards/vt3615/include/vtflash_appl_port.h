/* What application burn and load take of the VT3615 (the VT3741 binds its own,
 * vtflash_appl_port.h in its directory): the section's names of the layout words, where
 * the image and the host memory may lie, and the multiprocessor options kept with an
 * image. */
#ifndef ZPR_VTFLASH_APPL_PORT_H
#define ZPR_VTFLASH_APPL_PORT_H

#include <stddef.h>
#include <stdint.h>

#include "vtflash_appl.h"
#include "vtflash_port.h"

/* The section's words by their part in the record. */
#define VTFLASH_CFG_PROGRAM_END memptr_program_end
#define VTFLASH_CFG_HOSTMEM_START memptr_hostmem_start
#define VTFLASH_CFG_MALLOC_START memptr_malloc_start
#define VTFLASH_CFG_HOSTMEM_INFO memptr_hostmem_info_addr
#define VTFLASH_CFG_APPL_NAME appl_name

/* The image: local memory from its first mapped address up to the program's end; its
 * length in bytes, 0 when that end lies outside local memory. */
#define VTFLASH_APPL_IMAGE_BASE ZPR_VT3615_LOCAL_BASE
static inline uint32_t vtflash_appl_image_bytes(void) {
  const uint32_t end = vt3615_cfg_section->memptr_program_end;
  if (end < ZPR_VT3615_LOCAL_BASE || end >= ZPR_VT3615_CFG) return 0;
  return (end & ~3u) + 4u - ZPR_VT3615_LOCAL_BASE;
}

/* Host memory as the record gives it: seen through the host window, below the section. */
static inline int vtflash_appl_host_memory_fits(uint32_t start, uint32_t size) {
  return start >= ZPR_VT3615_HOST_WINDOW + ZPR_VT3615_LOCAL_BASE && (uint64_t)start + size <= ZPR_VT3615_CFG_HOST;
}

/* Multiprocessor options: their room is kept in every image; stored when the firmware's
 * and the host's validity words say so; word 80 of an image without them. */
#define VTFLASH_APPL_NO_OPTIONS VTFLASH_MP_NOT_STORED
static inline uint32_t vtflash_appl_option_words(void) { return vt3615_cfg_section->mp_opt_size; }
/* The section's options of that many words, or null when they do not fit the section. */
static inline uint32_t *vtflash_appl_options(uint32_t words) {
  struct zpr_vt3615_cfg *c = vt3615_cfg_section;
  if ((uint64_t)c->mp_opt_offs + 4ull * words > ZPR_VT3615_CFG_SIZE) return NULL;
  return (uint32_t *)(void *)((uint8_t *)c + c->mp_opt_offs);
}
static inline int vtflash_appl_options_valid(void) {
  return vt3615_cfg_section->mp_opt_rtp_valid_word == VTFLASH_MP_RTP_VALID &&
         vt3615_cfg_section->mp_opt_host_valid_word == VTFLASH_MP_STORED;
}
static inline uint32_t vtflash_appl_option_reserved(void) { return vt3615_cfg_section->mp_opt_host_reserved; }
/* A load takes stored options of that size when the firmware's word is valid. */
static inline int vtflash_appl_options_wanted(uint32_t words) {
  return vt3615_cfg_section->mp_opt_rtp_valid_word == VTFLASH_MP_RTP_VALID && vt3615_cfg_section->mp_opt_size == words;
}
static inline void vtflash_appl_options_loaded(int stored, uint32_t reserved) {
  if (stored) vt3615_cfg_section->mp_opt_host_reserved = reserved;
  vt3615_cfg_section->mp_opt_host_valid_word = stored ? VTFLASH_MP_STORED : VTFLASH_MP_NOT_STORED;
}

#endif
