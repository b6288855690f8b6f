/* Burn and load of application images. Byte images (program, slave firmware, name and
 * date) go to flash as the board's processor loads their words, the byte at the lowest
 * address most significant, so that the flash reads the same whatever runs the board.
 * The record is programmed last: a chain whose record is still erased holds no image. A
 * load checks every length and address of the record against its chain, the RAM target
 * and the host memory before it changes anything. */
#include "vtflash_appl.h"

#include <stdlib.h>
#include <string.h>

#include "flash3615.h"
#include "vtflash_internal.h"
#include "zpr_sim.h"

#define OPTIONS_OFFSET 0x1F8u /* head block + 96 + 408 */

enum {
  R_PROGRAM_ADDR = 0,
  R_PROGRAM_LEN = 1,
  R_SLAVE_ADDR = 2,
  R_SLAVE_LEN = 3,
  R_HOSTMEM_START = 4,
  R_HOSTMEM_SIZE = 5,
  R_PROGRAM_END = 6,
  R_STACKSIZE = 7,
  R_SLVFW_START = 8,
  R_MALLOC_START = 9,
  R_NAME = 10,
  R_DATE = 74,
  R_OPT_SIZE = 78,
  R_OPT_HOST_RESERVED = 79,
  R_OPT_FLAG = 80,
  R_OPT_ADDR = 81
};

static uint32_t be_load(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
static void be_store(uint8_t *p, uint32_t w) {
  p[0] = (uint8_t)(w >> 24), p[1] = (uint8_t)(w >> 16), p[2] = (uint8_t)(w >> 8), p[3] = (uint8_t)w;
}
static void pack(uint32_t *words, const void *bytes, uint32_t n) {
  for (uint32_t i = 0; i < n / 4u; ++i) words[i] = be_load((const uint8_t *)bytes + 4u * i);
}
static void unpack(void *bytes, const uint32_t *words, uint32_t n) {
  for (uint32_t i = 0; i < n / 4u; ++i) be_store((uint8_t *)bytes + 4u * i, words[i]);
}

static int options_valid(const struct zpr_vt3615_cfg *c) {
  return c->mp_opt_rtp_valid_word == VTFLASH_MP_RTP_VALID && c->mp_opt_host_valid_word == VTFLASH_MP_STORED &&
         (uint64_t)c->mp_opt_offs + 4ull * c->mp_opt_size <= ZPR_VT3615_CFG_SIZE;
}

/* The blocks of a chain in order, read from their headers; their number, 0 when broken. */
static uint32_t chain_blocks(const vtflash_handle_type *h, uint32_t head, uint32_t *blocks) {
  uint32_t hd[VTFLASH_HEADER_WORDS], at = head, n = 0;
  if (vtflash_header_read(head, hd)) return 0;
  const uint32_t count = hd[VTFLASH_W_COUNT];
  if (count == 0 || count > h->block_count) return 0;
  while (n < count) {
    blocks[n++] = at;
    at = hd[VTFLASH_W_NEXT];
    if (n < count && (at == VTFLASH_NONE || vtflash_header_read(at, hd))) return 0;
  }
  return n;
}

/* A payload offset of the chain as a flash address. */
static uint32_t payload_address(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t offset) {
  return blocks[offset / h->payload] + VTFLASH_HEADER_SIZE + offset % h->payload;
}

/* The payload offset of a flash address inside the chain, or -1. */
static int64_t payload_offset(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t n, uint32_t address) {
  for (uint32_t i = 0; i < n; ++i)
    if (address >= blocks[i] + VTFLASH_HEADER_SIZE && address - blocks[i] < vtflash_block_size())
      return (int64_t)i * h->payload + (address - blocks[i] - VTFLASH_HEADER_SIZE);
  return -1;
}

/* Words to or from a payload range, one chip call per block part. */
static int chain_transfer(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t offset, uint32_t *words,
                          uint32_t bytes, int write) {
  while (bytes) {
    uint32_t part = h->payload - offset % h->payload;
    if (part > bytes) part = bytes;
    const uint32_t at = payload_address(h, blocks, offset);
    int rc = write ? vtflash_chip->block_write32(at, part / 4u, words) : vtflash_chip->block_read32(at, part / 4u, words);
    if (vtflash_chip_result(rc)) return rc;
    offset += part, words += part / 4u, bytes -= part;
  }
  return 0;
}

static int program_bytes(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t offset, uint32_t source,
                         uint32_t bytes) {
  if (bytes == 0) return 0;
  uint32_t *words = malloc(bytes);
  if (!words) return vtflash_chip_result(VTFLASH_E_FLREC_ALLOC);
  uint8_t *tail = malloc(bytes); /* a copy: the last partial word is padded with ones */
  if (!tail) {
    free(words);
    return vtflash_chip_result(VTFLASH_E_FLREC_ALLOC);
  }
  memset(tail, 0xFF, bytes);
  memcpy(tail, sim_board_to_ptr(source), bytes);
  pack(words, tail, bytes);
  free(tail);
  int rc = chain_transfer(h, blocks, offset, words, bytes, 1);
  free(words);
  return rc;
}

void vtflash_application_burn(vtflash_handle_type *h, uint32_t slot) {
  struct zpr_vt3615_cfg *c = vtflash_cfg();
  if (c->memptr_program_end < ZPR_VT3615_LOCAL_BASE || c->memptr_program_end >= ZPR_VT3615_CFG) {
    c->vtflash_error_state = VTFLASH_E_APPL_DAMAGED;
    return;
  }
  const uint32_t opt_words = c->mp_opt_size, opt_bytes = 4u * opt_words;
  const uint32_t program_len = (c->memptr_program_end & ~3u) + 4u - ZPR_VT3615_LOCAL_BASE;
  const uint32_t slave_len = (c->slvfw_size + 3u) & ~3u;
  const uint64_t total = (uint64_t)VTFLASH_APPL_RECORD_SIZE + opt_bytes + program_len + slave_len;
  if (total > 0xFFFFFFFFu) {
    c->vtflash_error_state = VTFLASH_E_NO_SPACE;
    return;
  }
  const uint32_t head = vtflash_chain_malloc(h, (uint32_t)total, VTFLASH_TAG_APPL, slot, 0);
  if (!head) return;
  uint32_t *blocks = malloc(sizeof *blocks * h->block_count);
  if (!blocks) {
    c->vtflash_error_state = VTFLASH_E_FLREC_ALLOC;
    return;
  }
  uint32_t rec[VTFLASH_APPL_RECORD_WORDS];
  memset(rec, 0xFF, sizeof rec);
  int rc = chain_blocks(h, head, blocks) ? 0 : vtflash_chip_result(VTFLASH_E_VERIFY);
  const uint32_t program_at = VTFLASH_APPL_RECORD_SIZE + opt_bytes, slave_at = program_at + program_len;
  if (!rc && options_valid(c) && opt_words) {
    rc = vtflash_chip_result(vtflash_chip->block_write32(
        head + OPTIONS_OFFSET, opt_words, (const uint32_t *)((const uint8_t *)c + c->mp_opt_offs)));
    rec[R_OPT_SIZE] = opt_words, rec[R_OPT_HOST_RESERVED] = c->mp_opt_host_reserved;
    rec[R_OPT_FLAG] = VTFLASH_MP_STORED, rec[R_OPT_ADDR] = head + OPTIONS_OFFSET;
  } else {
    rec[R_OPT_FLAG] = VTFLASH_MP_NOT_STORED;
  }
  if (!rc) rc = program_bytes(h, blocks, program_at, ZPR_VT3615_LOCAL_BASE, program_len);
  if (!rc) rc = program_bytes(h, blocks, slave_at, c->slvfw_start, slave_len);
  if (!rc) {
    rec[R_PROGRAM_ADDR] = payload_address(h, blocks, program_at), rec[R_PROGRAM_LEN] = program_len;
    rec[R_SLAVE_ADDR] = payload_address(h, blocks, slave_at), rec[R_SLAVE_LEN] = slave_len;
    rec[R_HOSTMEM_START] = c->memptr_hostmem_start, rec[R_HOSTMEM_SIZE] = c->hostmem_size;
    rec[R_PROGRAM_END] = c->memptr_program_end, rec[R_STACKSIZE] = c->stacksize;
    rec[R_SLVFW_START] = c->slvfw_start, rec[R_MALLOC_START] = c->memptr_malloc_start;
    pack(rec + R_NAME, c->appl_name, sizeof c->appl_name);
    pack(rec + R_DATE, c->appl_date, sizeof c->appl_date);
    vtflash_chip_result(vtflash_chip->block_write32(head + VTFLASH_HEADER_SIZE, VTFLASH_APPL_RECORD_WORDS, rec));
  }
  free(blocks);
}

/* Whether [offset, offset + bytes) lies in the payload of a chain of n blocks. */
static int in_payload(const vtflash_handle_type *h, uint32_t n, int64_t offset, uint32_t bytes) {
  return offset >= 0 && (uint64_t)offset + bytes <= (uint64_t)n * h->payload && bytes % 4u == 0;
}

static int refuse(void) {
  vtflash_cfg()->vtflash_error_state = VTFLASH_E_APPL_DAMAGED;
  return 2;
}

int vtflash_application_load(vtflash_handle_type *h, uint32_t slot, void *target, uint32_t target_size) {
  if (slot >= 4 || h->appl[slot].appl == VTFLASH_NONE) return 1;
  struct zpr_vt3615_cfg *c = vtflash_cfg();
  const uint32_t head = h->appl[slot].appl;
  uint32_t rec[VTFLASH_APPL_RECORD_WORDS];
  if (vtflash_chip_result(vtflash_chip->block_read32(head + VTFLASH_HEADER_SIZE, VTFLASH_APPL_RECORD_WORDS, rec)))
    return 2;
  uint32_t *blocks = malloc(sizeof *blocks * h->block_count);
  if (!blocks) return refuse();
  const uint32_t n = chain_blocks(h, head, blocks);
  const uint32_t program_len = rec[R_PROGRAM_LEN], slave_len = rec[R_SLAVE_LEN];
  const uint32_t host_start = rec[R_HOSTMEM_START], host_size = rec[R_HOSTMEM_SIZE];
  const int64_t program_at = payload_offset(h, blocks, n, rec[R_PROGRAM_ADDR]);
  const int64_t slave_at = payload_offset(h, blocks, n, rec[R_SLAVE_ADDR]);
  const int options = c->mp_opt_rtp_valid_word == VTFLASH_MP_RTP_VALID && c->mp_opt_size == rec[R_OPT_SIZE] &&
                      rec[R_OPT_FLAG] == VTFLASH_MP_STORED;
  const int64_t options_at = options ? payload_offset(h, blocks, n, rec[R_OPT_ADDR]) : 0;
  const int sound =
      n && in_payload(h, n, program_at, program_len) && program_len <= target_size &&
      in_payload(h, n, slave_at, slave_len) && host_start >= ZPR_VT3615_HOST_WINDOW + ZPR_VT3615_LOCAL_BASE &&
      (uint64_t)host_start + host_size <= ZPR_VT3615_CFG_HOST && slave_len <= host_size &&
      (!options || (in_payload(h, n, options_at, 4u * rec[R_OPT_SIZE]) &&
                    (uint64_t)c->mp_opt_offs + 4ull * rec[R_OPT_SIZE] <= ZPR_VT3615_CFG_SIZE));
  uint32_t *words = sound ? malloc(program_len > slave_len ? program_len + 4u : slave_len + 4u) : NULL;
  if (!words) {
    free(blocks);
    return refuse();
  }
  unpack(c->appl_name, rec + R_NAME, sizeof c->appl_name);
  unpack(c->appl_date, rec + R_DATE, sizeof c->appl_date);
  c->hostmem_size = host_size, c->memptr_hostmem_start = host_start;
  c->memptr_malloc_start = rec[R_MALLOC_START], c->memptr_program_end = rec[R_PROGRAM_END];
  c->stacksize = rec[R_STACKSIZE];
  c->slvfw_start = host_start + host_size - slave_len;
  c->slvfw_size = slave_len;
  if (slave_len) {
    c->temp_locked_hostmem_size = slave_len;
    c->memptr_temp_hostmem_start = host_start;
    c->hostmem_temp_size = host_size - slave_len;
    c->memptr_hostmem_info_addr = sim_ptr_to_board(&c->memptr_temp_hostmem_start);
    c->slv_boot_flag = 1;
  }
  int rc = 0;
  if (options) {
    rc = vtflash_chip_result(vtflash_chip->block_read32(rec[R_OPT_ADDR], rec[R_OPT_SIZE],
                                                        (uint32_t *)((uint8_t *)c + c->mp_opt_offs)));
    c->mp_opt_host_reserved = rec[R_OPT_HOST_RESERVED];
    c->mp_opt_host_valid_word = VTFLASH_MP_STORED;
  } else {
    c->mp_opt_host_valid_word = VTFLASH_MP_NOT_STORED;
  }
  if (!rc && !(rc = chain_transfer(h, blocks, (uint32_t)program_at, words, program_len, 0)))
    unpack(target, words, program_len);
  if (!rc && slave_len && !(rc = chain_transfer(h, blocks, (uint32_t)slave_at, words, slave_len, 0)))
    unpack(sim_board_to_ptr(c->slvfw_start), words, slave_len);
  free(words);
  free(blocks);
  return rc ? 2 : 0;
}

/* ---- the record at the end of the flash ----------------------------------------------- */

static uint32_t info_address(void) { return VTFLASH_BASE + vtflash_cfg()->flash_size - 0x200u; }

int flash3615_appl_info_write(void) {
  const struct zpr_vt3615_cfg *c = vtflash_cfg();
  uint32_t rec[FLASH3615_APPL_INFO_WORDS];
  memset(rec, 0xFF, sizeof rec);
  const uint32_t at = info_address();
  rec[0] = c->memptr_hostmem_start, rec[1] = c->hostmem_size, rec[2] = c->memptr_program_end;
  rec[3] = c->stacksize, rec[4] = c->slvfw_start;
  const uint32_t malloc_start = c->memptr_malloc_start;
  rec[5] = sim_mem_is_board(sim_board_to_ptr(malloc_start), 4) ? *(const uint32_t *)sim_board_to_ptr(malloc_start)
                                                                 : VTFLASH_NONE;
  pack(rec + 6, c->appl_name, sizeof c->appl_name);
  pack(rec + 70, c->appl_date, sizeof c->appl_date);
  if (options_valid(c) && c->mp_opt_size && 4ull * c->mp_opt_size <= at - VTFLASH_BASE) {
    const uint32_t below = at - 4u * c->mp_opt_size;
    int rc = flash3615_block_write32(below, c->mp_opt_size, (const uint32_t *)((const uint8_t *)c + c->mp_opt_offs));
    if (rc) return rc;
    rec[74] = c->mp_opt_size, rec[75] = c->mp_opt_host_reserved, rec[76] = VTFLASH_MP_STORED, rec[77] = below;
  } else {
    rec[76] = VTFLASH_MP_NOT_STORED;
  }
  return flash3615_block_write32(at, FLASH3615_APPL_INFO_WORDS, rec);
}

uint32_t flash3615_last_appl_size_get(void) {
  uint32_t w = VTFLASH_NONE;
  flash3615_read32(info_address() + 8u, &w);
  return w == VTFLASH_NONE ? 0 : w;
}
