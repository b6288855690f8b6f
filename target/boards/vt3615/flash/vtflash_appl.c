/* Burn and load of application images, over the board's roles (vtflash_appl_port.h: the
 * section's words, where image and host memory lie, the multiprocessor options if any).
 * Byte images (program, slave firmware, name and date) go to flash as the board's
 * processor loads their words, the byte at the lowest address most significant, so that
 * the flash reads the same whatever runs the board. The record is programmed last: a chain
 * whose record is still erased holds no image, and the record's first word, the image's
 * address, is its last. A load checks every length and address of the record against its
 * chain, the RAM target and the host memory before it changes anything. */
#include "vtflash_appl.h"

#include <stdlib.h>
#include <string.h>

#include "vtflash_appl_port.h"
#include "vtflash_internal.h"
#include "zpr_sim.h"

#define OPTIONS_OFFSET 0x1F8u /* head block + 96 + 408 */

/* Words 10-73 and 74-77 of the record, on every board. */
_Static_assert(sizeof(((vtflash_board_cfg *)0)->VTFLASH_CFG_APPL_NAME) == 256, "the name takes 64 words");
_Static_assert(sizeof(((vtflash_board_cfg *)0)->appl_date) == 16, "the date takes 4 words");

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

/* The address the record gives a part at that offset of a chain of n blocks: an empty part
 * at the payload's end (no slave firmware behind an image that fills the chain) lies just
 * past the last block's payload. */
static uint32_t record_address(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t n, uint32_t offset) {
  if (offset / h->payload >= n) return blocks[n - 1] + vtflash_block_size();
  return payload_address(h, blocks, offset);
}

/* The payload offset of a flash address inside the chain, or -1; a block's end counts as
 * the offset that follows its payload. */
static int64_t payload_offset(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t n, uint32_t address) {
  for (uint32_t i = 0; i < n; ++i)
    if (address >= blocks[i] + VTFLASH_HEADER_SIZE && address - blocks[i] <= vtflash_block_size())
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

/* `have` bytes from a board address, the last partial word padded with ones. */
static int program_bytes(const vtflash_handle_type *h, const uint32_t *blocks, uint32_t offset, uint32_t source,
                         uint32_t have) {
  const uint32_t bytes = (have + 3u) & ~3u;
  if (have == 0) return 0;
  if (bytes < have || !sim_mem_is_board(sim_board_to_ptr(source), have))
    return vtflash_chip_result(VTFLASH_E_APPL_DAMAGED);
  uint32_t *words = malloc(bytes);
  uint8_t *copy = malloc(bytes);
  int rc;
  if (words && copy) {
    memset(copy, 0xFF, bytes);
    memcpy(copy, sim_board_to_ptr(source), have);
    pack(words, copy, bytes);
    rc = chain_transfer(h, blocks, offset, words, bytes, 1);
  } else {
    rc = vtflash_chip_result(VTFLASH_E_FLREC_ALLOC);
  }
  free(copy);
  free(words);
  return rc;
}

void vtflash_application_burn(vtflash_handle_type *h, uint32_t slot) {
  vtflash_board_cfg *c = vtflash_cfg();
  const uint32_t program_len = vtflash_appl_image_bytes();
  if (program_len == 0) {
    c->vtflash_error_state = VTFLASH_E_APPL_DAMAGED;
    return;
  }
  const uint32_t opt_words = vtflash_appl_option_words(), opt_bytes = 4u * opt_words;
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
  const uint32_t n = chain_blocks(h, head, blocks);
  int rc = n ? 0 : vtflash_chip_result(VTFLASH_E_VERIFY);
  const uint32_t program_at = VTFLASH_APPL_RECORD_SIZE + opt_bytes, slave_at = program_at + program_len;
  const uint32_t *options = vtflash_appl_options_valid() ? vtflash_appl_options(opt_words) : NULL;
  if (!rc && options && opt_words) {
    rc = vtflash_chip_result(vtflash_chip->block_write32(head + OPTIONS_OFFSET, opt_words, options));
    rec[R_OPT_SIZE] = opt_words, rec[R_OPT_HOST_RESERVED] = vtflash_appl_option_reserved();
    rec[R_OPT_FLAG] = VTFLASH_MP_STORED, rec[R_OPT_ADDR] = head + OPTIONS_OFFSET;
  } else {
    rec[R_OPT_FLAG] = VTFLASH_APPL_NO_OPTIONS;
  }
  if (!rc) rc = program_bytes(h, blocks, program_at, VTFLASH_APPL_IMAGE_BASE, program_len);
  if (!rc) rc = program_bytes(h, blocks, slave_at, c->slvfw_start, c->slvfw_size);
  if (!rc) {
    rec[R_PROGRAM_ADDR] = record_address(h, blocks, n, program_at), rec[R_PROGRAM_LEN] = program_len;
    rec[R_SLAVE_ADDR] = record_address(h, blocks, n, slave_at), rec[R_SLAVE_LEN] = slave_len;
    rec[R_HOSTMEM_START] = c->VTFLASH_CFG_HOSTMEM_START, rec[R_HOSTMEM_SIZE] = c->hostmem_size;
    rec[R_PROGRAM_END] = c->VTFLASH_CFG_PROGRAM_END, rec[R_STACKSIZE] = c->stacksize;
    rec[R_SLVFW_START] = c->slvfw_start, rec[R_MALLOC_START] = c->VTFLASH_CFG_MALLOC_START;
    pack(rec + R_NAME, c->VTFLASH_CFG_APPL_NAME, sizeof c->VTFLASH_CFG_APPL_NAME);
    pack(rec + R_DATE, c->appl_date, sizeof c->appl_date);
    /* The image's address last: a record cut short keeps it erased, or half programmed and
     * no longer the offset just before the slave firmware's, and is refused either way. */
    rc = vtflash_chip_result(
        vtflash_chip->block_write32(head + VTFLASH_HEADER_SIZE + 4u, VTFLASH_APPL_RECORD_WORDS - 1u, rec + 1));
    if (!rc) vtflash_chip_result(vtflash_chip->write32(head + VTFLASH_HEADER_SIZE, rec[R_PROGRAM_ADDR]));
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
  vtflash_board_cfg *c = vtflash_cfg();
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
  const int options = vtflash_appl_options_wanted(rec[R_OPT_SIZE]) && rec[R_OPT_FLAG] == VTFLASH_MP_STORED;
  const int64_t options_at = options ? payload_offset(h, blocks, n, rec[R_OPT_ADDR]) : 0;
  uint32_t *options_to = options ? vtflash_appl_options(rec[R_OPT_SIZE]) : NULL;
  const int sound = n && in_payload(h, n, program_at, program_len) && program_len <= target_size &&
                    in_payload(h, n, slave_at, slave_len) && slave_at == program_at + program_len &&
                    vtflash_appl_host_memory_fits(host_start, host_size) && slave_len <= host_size &&
                    (!options || (in_payload(h, n, options_at, 4u * rec[R_OPT_SIZE]) && options_to));
  uint32_t *words = sound ? malloc(program_len > slave_len ? program_len + 4u : slave_len + 4u) : NULL;
  if (!words) {
    free(blocks);
    return refuse();
  }
  unpack(c->VTFLASH_CFG_APPL_NAME, rec + R_NAME, sizeof c->VTFLASH_CFG_APPL_NAME);
  unpack(c->appl_date, rec + R_DATE, sizeof c->appl_date);
  c->hostmem_size = host_size, c->VTFLASH_CFG_HOSTMEM_START = host_start;
  c->VTFLASH_CFG_MALLOC_START = rec[R_MALLOC_START], c->VTFLASH_CFG_PROGRAM_END = rec[R_PROGRAM_END];
  c->stacksize = rec[R_STACKSIZE];
  c->slvfw_start = host_start + host_size - slave_len;
  c->slvfw_size = slave_len;
  if (slave_len) {
    c->temp_locked_hostmem_size = slave_len;
    c->memptr_temp_hostmem_start = host_start;
    c->hostmem_temp_size = host_size - slave_len;
    c->VTFLASH_CFG_HOSTMEM_INFO = sim_ptr_to_board(&c->memptr_temp_hostmem_start);
    c->slv_boot_flag = 1;
  }
  int rc = 0;
  if (options) rc = vtflash_chip_result(vtflash_chip->block_read32(rec[R_OPT_ADDR], rec[R_OPT_SIZE], options_to));
  vtflash_appl_options_loaded(options, rec[R_OPT_HOST_RESERVED]);
  if (!rc && !(rc = chain_transfer(h, blocks, (uint32_t)program_at, words, program_len, 0)))
    unpack(target, words, program_len);
  if (!rc && slave_len && !(rc = chain_transfer(h, blocks, (uint32_t)slave_at, words, slave_len, 0)))
    unpack(sim_board_to_ptr(c->slvfw_start), words, slave_len);
  free(words);
  free(blocks);
  return rc ? 2 : 0;
}
