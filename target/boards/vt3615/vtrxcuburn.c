/* Burning a unit's application or boot firmware over its channel's dual-port memory: the
 * unit is restarted into its boot firmware's burn mode (or into a burn application loaded
 * into the DPM), the program segments of a big-endian ELF32 image stream through the DPM
 * in blocks of at most 512 bytes with an acknowledged block counter, and the unit is
 * restarted from flash. A burn works on a channel handle of its own and returns after one
 * message on every failure. An image block is a 4-byte length of the ELF file followed by
 * the file; every header and segment must lie inside that length. Burned code is not
 * authenticated: the format carries no signature, and a burn is an explicit call. */
#include <stdlib.h>
#include <string.h>

#include "vtrxcu.h"
#include "zpr_sim.h"
#include "zpr_vt6421_abi.h"

#define BLOCK 512u
#define VERIFY_ERROR 30848
#define FIRST_CONNECTION_S 5.0
#define PRESENCE_S 1.0
#define STEP_S 12.0
#define HOST_WINDOW 0x30000000u
#define IMAGE_MAX 0x01000000u
#define APPL_LOW 0x4000u
#define APPL_HIGH 0x40000000ull

struct burn {
  uint32_t base, channel, slot;
  uint16_t board;
  int bfw; /* texts and numbers of the boot-firmware burn */
  VtMscHandle *h;
  uint16_t counter;
};

struct segment {
  uint32_t vaddr, size;
  const uint8_t *data;
};

static void info(const struct burn *b, int number, const char *text) {
  vtrxcu_msg(VTRXCU_MSG_INFO, number, b->slot, text, (unsigned long)b->slot, (long)b->channel);
}
static void error(const struct burn *b, int number, const char *text) {
  vtrxcu_msg(VTRXCU_MSG_ERROR, number, b->slot, text, (unsigned long)b->slot, (long)b->channel);
}
#define PICK(appl, boot) (b->bfw ? (boot) : (appl))

static void wr(const struct burn *b, uint32_t word, uint16_t v) { vtrxcu_dpm_write(b->base, b->channel, word, v); }
static uint16_t rd(const struct burn *b, uint32_t word) { return vtrxcu_dpm_read(b->base, b->channel, word); }

static int connected(const struct burn *b, double limit) {
  const double start = ts_time_read();
  for (;;) {
    const int up = vtrxcu_board_connected(b->base, b->channel);
    if (ts_time_read() - start > limit) return 0;
    if (up) return 1;
  }
}

static int wait_word(const struct burn *b, uint32_t word, uint16_t value) {
  const double start = ts_time_read();
  while (rd(b, word) != value)
    if (ts_time_read() - start > STEP_S) return 0;
  return 1;
}

static void late_answer(const struct burn *b) { vtrxcu_bfw_error_code(b->board, (int16_t)rd(b, VTRXCU_DPM_BFW_ERROR)); }

static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

/* The program headers of an image block of at most room bytes, checked against the file's
 * length; -1 when the block does not lie in board memory as far as its length says, the
 * file is no big-endian ELF32 or a header or segment lies outside it. */
static int headers(const uint8_t *block, uint64_t room, const uint8_t **elf, uint32_t *phoff, uint32_t *phnum,
                   uint32_t *size) {
  if (!block || room < 4 || !sim_mem_is_board(block, 4)) return -1;
  *size = be32(block);
  *elf = block + 4;
  const uint8_t *e = *elf;
  if (*size < 52 || *size > IMAGE_MAX || 4ull + *size > room || !sim_mem_is_board(block, 4u + *size) ||
      memcmp(e,
             "\x7F"
             "ELF",
             4) != 0 ||
      e[4] != 1 || e[5] != 2)
    return -1;
  *phoff = be32(e + 0x1C);
  *phnum = be16(e + 0x2C);
  if ((uint64_t)*phoff + 32ull * *phnum > *size) return -1;
  for (uint32_t i = 0; i < *phnum; ++i) {
    const uint8_t *ph = e + *phoff + 32u * i;
    if ((uint64_t)be32(ph + 4) + be32(ph + 16) > *size) return -1;
  }
  return 0;
}

static struct segment segment_of(const uint8_t *elf, uint32_t phoff, uint32_t i) {
  const uint8_t *ph = elf + phoff + 32u * i;
  return (struct segment){be32(ph + 8), be32(ph + 16), elf + be32(ph + 4)};
}

int vtrxcu_block_dpmem_transfer(VtMscHandle *h, const void *source, uint32_t dpm_byte_offset, uint32_t count) {
  const uint32_t padded = (count + 3u) & ~3u;
  if (count > BLOCK || (dpm_byte_offset & 1u) || (uint64_t)dpm_byte_offset + padded > VTMSC_UNIT_MEMORY)
    return VERIFY_ERROR;
  uint8_t local[BLOCK + 4] = {0};
  memcpy(local, source, count); /* any source address and count, read as bytes */
  int rc = 0;
  for (uint32_t k = 0; k < padded / 2; ++k) {
    const uint16_t v = (uint16_t)(local[2 * k] << 8 | local[2 * k + 1]);
    vtmsc_word_write(h, dpm_byte_offset + 2 * k, v);
    if (vtmsc_word_read(h, dpm_byte_offset + 2 * k) != v) rc = VERIFY_ERROR;
  }
  for (uint32_t k = 0; k < padded / 2; ++k)
    if (vtmsc_word_read(h, dpm_byte_offset + 2 * k) != (uint16_t)(local[2 * k] << 8 | local[2 * k + 1]))
      rc = VERIFY_ERROR;
  return rc;
}

/* Common start: board, channel, connection, channel handle, presence, a cleared DPM. */
static int start(struct burn *b, uint32_t base, uint32_t channel) {
  b->base = base;
  b->channel = channel;
  b->slot = vtrxcu_slot_code(base);
  const int n = vtrxcu_board_number(base);
  if (n < 0) {
    error(b, PICK(30737, 30753),
          PICK(VTRXCU_TAG " Burn: no such module available", VTRXCU_TAG " BFW Burn: no such module available"));
    return -1;
  }
  b->board = (uint16_t)n;
  if (channel == 0 || channel > VTRXCU_CHANNELS) {
    error(b, PICK(30736, 30752),
          PICK(VTRXCU_TAG " Burn: illegal ECU channel number specified",
               VTRXCU_TAG " BFW Burn: illegal ECU channel number specified"));
    return -1;
  }
  vtrxcu_board_host_line_enable();
  vtrxcu_board_setup(base, channel);
  if (!connected(b, FIRST_CONNECTION_S)) {
    info(b, PICK(VTRXCU_BURN_LOST_NUMBER, 30758), PICK(VTRXCU_BURN_LOST_TEXT, VTRXCU_BFW_BURN_LOST_TEXT));
    return -1;
  }
  vtrxcu_board_subint_init(base, channel);
  const int rc = vtmsc_handle_get(&b->h, base, channel, 0, VTMSC_UNIT_MEMORY, 2, 2, VTRXCU_MSC_WRITE,
                                  VTRXCU_MSC_READ, 256, 64);
  if (rc) vtrxcu_msc_communication_error(b->board, (uint16_t)rc);
  const double t0 = ts_time_read();
  while (rd(b, VTRXCU_DPM_PRESENCE) != VTRXCU_PRESENT)
    if (ts_time_read() - t0 > PRESENCE_S) {
      info(b, PICK(30743, 30759),
           PICK(VTRXCU_TAG " Burn: no Rendix system connected", VTRXCU_TAG " BFW Burn: no Rendix system connected"));
      return -1;
    }
  wr(b, VTRXCU_DPM_TRIGGER, 0);
  vtrxcu_barrier();
  int failed = 0;
  for (uint32_t w = 0; w <= 0x3FDF; ++w) {
    wr(b, w, 0);
    if (rd(b, w) != 0) failed = 1;
  }
  if (failed) {
    error(b, PICK(30739, 30755),
          PICK(VTRXCU_TAG " Burn: verify error after copying application to DPMEM",
               VTRXCU_TAG " BFW Burn: verify error after copying bootfirmware to DPMEM"));
    return -1; /* a burn over memory that does not hold what is written cannot finish */
  }
  wr(b, VTRXCU_DPM_BURN_PARAM, 0x100);
  return 0;
}

static void control(const struct burn *b, uint16_t first, uint16_t second) {
  wr(b, VTRXCU_DPM_CONTROL, first);
  vtrxcu_barrier();
  wr(b, VTRXCU_DPM_CONTROL, second);
}

static int protocol_ok(const struct burn *b) {
  if ((rd(b, VTRXCU_DPM_BURN_VERSION) >> 8) >= 1) return 1;
  error(b, PICK(30738, 30754),
        PICK(VTRXCU_TAG " Burn: incompatibel protocol version provided by slave bootfirmware",
             VTRXCU_TAG " BFW Burn: incompatibel protocol version provided by slave bootfirmware"));
  return 0;
}

/* Every segment's place, before anything goes to the unit: an application between 0x4000
 * and 0x40000000 (in 64 bits, so that no end wraps), each on a word boundary. */
static int segments_ok(const struct burn *b, const uint8_t *elf, uint32_t phoff, uint32_t phnum, int range_check) {
  for (uint32_t i = 0; i < phnum; ++i) {
    const struct segment s = segment_of(elf, phoff, i);
    if (s.size == 0) continue;
    if (range_check && (s.vaddr < APPL_LOW || (uint64_t)s.vaddr + s.size > APPL_HIGH)) {
      error(b, 30740, VTRXCU_TAG " Burn: ELF file of application not aligned to memory of Rendix system");
      return 0;
    }
    if (s.vaddr & 3u) {
      error(b, PICK(30741, 30757),
            PICK(VTRXCU_TAG " Burn: ELF file of application contains corrupt data",
                 VTRXCU_TAG " BFW Burn: ELF file of bootfirmware contains corrupt data"));
      return 0;
    }
  }
  return 1;
}

/* The segments of an image as acknowledged blocks, each placed at DPM byte offset at. */
static int stream(struct burn *b, const uint8_t *elf, uint32_t phoff, uint32_t phnum, uint32_t at) {
  for (uint32_t i = 0; i < phnum; ++i) {
    const struct segment s = segment_of(elf, phoff, i);
    for (uint32_t done = 0; done < s.size; done += BLOCK) {
      const uint32_t n = s.size - done < BLOCK ? s.size - done : BLOCK, target = s.vaddr + done;
      wr(b, VTRXCU_DPM_ADDR_LOW, (uint16_t)target);
      wr(b, VTRXCU_DPM_ADDR_HIGH, (uint16_t)(target >> 16));
      wr(b, VTRXCU_DPM_LEN_LOW, (uint16_t)n);
      wr(b, VTRXCU_DPM_LEN_HIGH, (uint16_t)(n >> 16));
      if (vtrxcu_block_dpmem_transfer(b->h, s.data + done, at, n) != 0) {
        error(b, PICK(30739, 30755),
              PICK(VTRXCU_TAG " Burn: verify error after copying application to DPMEM",
                   VTRXCU_TAG " BFW Burn: verify error after copying bootfirmware to DPMEM"));
        return -1;
      }
      b->counter++;
      vtrxcu_barrier();
      wr(b, VTRXCU_DPM_BLOCK, b->counter);
      if (!wait_word(b, VTRXCU_DPM_BLOCK_ACK, b->counter)) {
        late_answer(b);
        return -1;
      }
    }
  }
  return 0;
}

/* All blocks sent, flash programmed, the final restart and the run flag. */
static void finish(struct burn *b) {
  wr(b, VTRXCU_DPM_COMMAND, VTRXCU_CMD_ALL_SENT);
  if (!wait_word(b, VTRXCU_DPM_BFW_STATUS, VTRXCU_ST_PROGRAMMED)) {
    late_answer(b);
    return;
  }
  wr(b, VTRXCU_DPM_COMMAND, VTRXCU_CMD_RESTART);
  wr(b, VTRXCU_DPM_RUN_FLAG, VTRXCU_RUN_REQUEST);
  control(b, 2, 3);
  static const char lost[] = VTRXCU_BURN_LOST_TEXT;
  if (!connected(b, STEP_S)) {
    error(b, VTRXCU_BURN_LOST_NUMBER, lost);
    return;
  }
  const double t0 = ts_time_read();
  for (;;) {
    wr(b, VTRXCU_DPM_MASTER_PRESENCE, VTRXCU_PRESENT);
    if (rd(b, VTRXCU_DPM_RUN_FLAG) == 1) break;
    if (ts_time_read() - t0 > VTRXCU_RUN_FLAG_TIMEOUT_S) {
      error(b, VTRXCU_BURN_LOST_NUMBER, lost);
      return;
    }
  }
  if (b->bfw) info(b, 14339, VTRXCU_BFW_BURN_DONE_TEXT);
  else info(b, 14338, VTRXCU_BURN_DONE_TEXT);
}

static void release(struct burn *b) {
  free(b->h);
  b->h = NULL;
}

void vtrxcu_appl_burn(uint32_t base, uint32_t channel, uint32_t image) {
  struct burn b = {0};
  const uint8_t *elf;
  uint32_t phoff, phnum, size;
  if (start(&b, base, channel) != 0) {
    release(&b);
    return;
  }
  /* A malformed image leaves the unit as it is: checked before its restart. */
  if (headers((const uint8_t *)(uintptr_t)image, UINT32_MAX, &elf, &phoff, &phnum, &size) != 0) {
    error(&b, 30741, VTRXCU_TAG " Burn: ELF file of application contains corrupt data");
    release(&b);
    return;
  }
  if (!segments_ok(&b, elf, phoff, phnum, 1)) {
    release(&b);
    return;
  }
  wr(&b, VTRXCU_DPM_COMMAND, VTRXCU_CMD_APPL_BURN);
  control(&b, 6, 7);
  if (!connected(&b, STEP_S)) {
    error(&b, VTRXCU_BURN_LOST_NUMBER, VTRXCU_BURN_LOST_TEXT);
    release(&b);
    return;
  }
  wr(&b, VTRXCU_DPM_MASTER_PRESENCE, VTRXCU_PRESENT);
  if (!wait_word(&b, VTRXCU_DPM_BFW_STATUS, VTRXCU_ST_BURN_MODE)) {
    late_answer(&b);
    release(&b);
    return;
  }
  wr(&b, VTRXCU_DPM_COMMAND, VTRXCU_CMD_APPL_GO);
  if (!protocol_ok(&b)) {
    release(&b);
    return;
  }
  if (stream(&b, elf, phoff, phnum, 0) == 0) finish(&b);
  release(&b);
}

/* A host-window address in board memory, and the bytes the window holds from there. */
static const uint8_t *host_window(uint32_t address, uint64_t *room) {
  const uint32_t offset = address - HOST_WINDOW, size = vtrxcu_board_host_memory_size();
  *room = 0;
  if (address < HOST_WINDOW || offset >= size) return NULL;
  *room = size - offset;
  return (const uint8_t *)(uintptr_t)(vtrxcu_board_host_memory() + offset);
}

/* The burn application into the DPM at its own addresses, below the boot firmware's blocks. */
static int load_burn_application(struct burn *b, const uint8_t *elf, uint32_t phoff, uint32_t phnum) {
  for (uint32_t i = 0; i < phnum; ++i) {
    const struct segment s = segment_of(elf, phoff, i);
    if (s.size == 0) continue;
    if ((uint64_t)s.vaddr + s.size > VTRXCU_BFW_DPM_OFFSET) {
      error(b, 30756, VTRXCU_TAG " BFW Burn: ELF file of bootfirmware not aligned to Rendix system memory");
      return -1;
    }
    if (s.vaddr & 3u) {
      error(b, 30757, VTRXCU_TAG " BFW Burn: ELF file of bootfirmware contains corrupt data");
      return -1;
    }
    for (uint32_t done = 0; done < s.size; done += BLOCK) {
      const uint32_t n = s.size - done < BLOCK ? s.size - done : BLOCK;
      if ((uint64_t)s.vaddr + done + ((n + 3u) & ~3u) > VTRXCU_BFW_DPM_OFFSET ||
          vtrxcu_block_dpmem_transfer(b->h, s.data + done, s.vaddr + done, n) != 0) {
        error(b, 30755, VTRXCU_TAG " BFW Burn: verify error after copying bootfirmware to DPMEM");
        return -1;
      }
    }
  }
  return 0;
}

void vtrxcu_bfw_burn(uint32_t base, uint32_t channel, uint32_t bfw_image, uint32_t burn_image) {
  struct burn b = {.bfw = 1};
  const uint8_t *bfw, *app;
  uint32_t bfw_phoff, bfw_phnum, app_phoff, app_phnum, size;
  if (start(&b, base, channel) != 0) {
    release(&b);
    return;
  }
  uint64_t bfw_room, app_room;
  const uint8_t *bfw_block = host_window(bfw_image, &bfw_room), *app_block = host_window(burn_image, &app_room);
  if (headers(bfw_block, bfw_room, &bfw, &bfw_phoff, &bfw_phnum, &size) != 0 ||
      headers(app_block, app_room, &app, &app_phoff, &app_phnum, &size) != 0) {
    error(&b, 30757, VTRXCU_TAG " BFW Burn: ELF file of bootfirmware contains corrupt data");
    release(&b);
    return;
  }
  if (!segments_ok(&b, bfw, bfw_phoff, bfw_phnum, 0)) {
    release(&b);
    return;
  }
  wr(&b, VTRXCU_DPM_COMMAND, VTRXCU_CMD_BFW_BURN);
  if (load_burn_application(&b, app, app_phoff, app_phnum) != 0) {
    release(&b);
    return;
  }
  control(&b, 4, 5);
  if (!connected(&b, STEP_S)) {
    error(&b, 30758, VTRXCU_BFW_BURN_LOST_TEXT);
    release(&b);
    return;
  }
  wr(&b, VTRXCU_DPM_MASTER_PRESENCE, VTRXCU_PRESENT);
  if (!wait_word(&b, VTRXCU_DPM_BFW_STATUS, VTRXCU_ST_BURN_APPL)) {
    late_answer(&b);
    release(&b);
    return;
  }
  wr(&b, VTRXCU_DPM_COMMAND, VTRXCU_CMD_BFW_GO);
  if (!protocol_ok(&b)) {
    release(&b);
    return;
  }
  if (stream(&b, bfw, bfw_phoff, bfw_phnum, VTRXCU_BFW_DPM_OFFSET) == 0) finish(&b);
  release(&b);
}
