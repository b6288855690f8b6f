/* The VT3741 FPGA module (zpr_sim_fpga3741.h): identity and status cells, the
 * configuration controller with its autoboot setting, the module flash (Intel-compatible
 * commands, lock bits, buffered writes) kept in a file with the controller's settings, the
 * configuration data port, and the application window of the application that runs. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sim_internal.h"
#include "zpr_sim_fpga3741.h"
#include "zpr_sim_modwin3741.h"
#include "zpr_vt3741_abi.h"

/* Models a module whose function depends on the application running in it. Register accesses go
   through model_read and model_write: the application's own cells come first, then the fixed
   cells, then the generic window. An application starts from flash at power-up, from the slot's
   description, or from a stream written to the configuration port after a reset; run and stop keep
   its identity in step. Flash contents, block locks and the autoboot setting live in one mapping,
   so with a file behind it they outlast the model. sim_fpga3741_set builds a slot and must precede
   the inspection calls. */
#define SLOTS 16u
/* Counted in status reads, not time: two reads answer busy and the third answers done. */
#define CTRL_BUSY_READS 3u
/* Must stay a power of two, because the word count is cut with a mask of this value less 1. */
#define BUF_WORDS 512u
#define BUFFER_DEPTH 65536u
/* The sync word, the descriptor and the longest name. Bytes of a stream beyond that are counted
   but not stored. */
#define LOAD_KEEP (4u + FPGA3741_DESC_SIZE + FPGA3741_NAME_MAX)
/* Bounds the length a descriptor may claim, which also keeps the later sum 4 + length from
   overflowing. */
#define LENGTH_MAX 0x01000000u

/* Behind the flash in the file: the controller's autoboot value and the block locks. */
struct trailer {
  /* Tells an initialised file from a new one; storage_open prepares the flash when it does not
     match. */
  uint32_t magic;
  uint32_t autoboot;
  uint8_t locked[FPGA3741_FLASH_BLOCKS];
};
#define TRAILER_MAGIC 0x46504741u
#define FILE_SIZE (FPGA3741_FLASH_SIZE + sizeof(struct trailer))

/* The first three modes choose what a read returns. The others wait for the next write of a
   sequence, and reads during them give the status. */
enum flash_mode {
  FL_ARRAY,
  FL_STATUS,
  FL_ID,
  FL_LOCK_SETUP,
  FL_ERASE_SETUP,
  FL_BUF_COUNT,
  FL_BUF_DATA,
  FL_BUF_CONFIRM
};

/* The words are on the heap and owned by the model. pos is the next word to hand out, reply the
   snapshot made by the last request, and latch the word whose high half is still to be read. */
struct rbuf {
  uint32_t *words;
  unsigned count, pos, taken, status, reply;
  uint32_t latch;
};
/* Words collect in pending and become visible to sim_fpga3741_write_buffer once a commit copies
   them. low holds the first half of a word until the second arrives. */
struct wbuf {
  uint32_t pending[BUFFER_DEPTH / 64], committed[BUFFER_DEPTH / 64];
  unsigned npending, ncommitted;
  uint16_t low;
};

/* Created in zero-filled memory, so fields that power_up does not set start at 0. The register and
   buffer arrays have one element extra because their numbers start at 1. */
struct fpga {
  struct sim_fpga3741_desc d;
  unsigned slot;
  const struct sim_fpga3741_app *app; /* the running application's own cells, if any */
  uint8_t *file;                      /* flash words, then the trailer */
  uint16_t *flash;
  struct trailer *tr;
  /* The running application. */
  int running;
  uint32_t id_high, id_low, fw_id;
  char name[FPGA3741_NAME_MAX + 1];
  uint32_t status, loads, resets, strobes;
  uint32_t int_enable, int_mask;
  uint16_t sint_flags;
  /* Configuration controller. */
  int unlocked;
  uint16_t ctrl_value, ctrl_command;
  unsigned ctrl_busy;
  uint16_t ctrl_status;
  /* Flash. */
  uint32_t faddr, id_addr; /* the identifier is read where the 0x90 command was given */
  enum flash_mode mode;
  uint16_t fstatus;
  uint16_t buf[BUF_WORDS];
  unsigned buf_n, buf_i;
  uint32_t buf_start;
  unsigned erases;
  /* Configuration port. */
  uint8_t load[LOAD_KEEP];
  /* Counts every byte since the reset was released, so it may run past the size of load. */
  uint32_t load_len;
  /* Application window. */
  uint32_t wreg[FPGA3741_REGS + 1], rreg[FPGA3741_REGS + 1];
  uint16_t strobe_low[4];
  uint16_t request_low[FPGA3741_BUFFERS + 1], commit_low[FPGA3741_BUFFERS + 1];
  struct rbuf rb[FPGA3741_BUFFERS + 1];
  struct wbuf wb[FPGA3741_BUFFERS + 1];
};

static struct fpga *mods[SLOTS];
static const struct sim_fpga3741_app *const apps[] = {&sim_xio3741_app};
static const sim_vt3741_module_ops ops;

/* Reverses the bits of a byte by swapping nibbles, then pairs, then neighbours: 0x12 becomes 0x48.
   Flash words and port writes both pass through it to give the byte order of the stream. */
static uint8_t rev8(uint8_t b) {
  b = (uint8_t)((b & 0xF0u) >> 4 | (b & 0x0Fu) << 4);
  b = (uint8_t)((b & 0xCCu) >> 2 | (b & 0x33u) << 2);
  return (uint8_t)((b & 0xAAu) >> 1 | (b & 0x55u) << 1);
}
static uint32_t be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

/* ---- applications ----------------------------------------------------------------------- */

static void run(struct fpga *m, uint32_t id_high, uint32_t id_low, uint32_t fw_id, const char *name, size_t len) {
  m->running = 1;
  m->id_high = id_high, m->id_low = id_low, m->fw_id = fw_id;
  memset(m->name, 0, sizeof m->name);
  /* The array is one byte longer than the copy may be, so the cleared last byte ends the name. */
  memcpy(m->name, name, len < FPGA3741_NAME_MAX ? len : FPGA3741_NAME_MAX);
  /* Replaces the whole status, which also ends configuration mode: further writes to the port are
     then ignored. */
  m->status = FPGA3741_ST_DONE | FPGA3741_ST_READY;
  /* Cleared first, so an identity that matches no table entry runs with the generic window alone. */
  m->app = NULL;
  for (size_t k = 0; k < sizeof apps / sizeof apps[0]; ++k)
    if (apps[k]->id_high == id_high && apps[k]->id_low == id_low) m->app = apps[k];
  if (m->app) {
    m->app->start(m->slot);
    sim_vt3741_module_attach(m->slot, &ops, m); /* the blocks it embeds plugged themselves in */
  }
}

/* Leaves the status alone; callers set it to suit their own case. */
static void stop(struct fpga *m) {
  m->running = 0;
  m->app = NULL;
  m->id_high = m->id_low = m->fw_id = 0;
  memset(m->name, 0, sizeof m->name);
}

/* Sync word and descriptor at the start of a stream (bytes as the configuration sees them):
 * 1 and the descriptor when they hold, 0 when not yet decided (too short), -1 when not. */
static int descriptor(const uint8_t *s, uint32_t have, struct fpga3741_descriptor *out) {
  /* The decision is taken in stages as bytes arrive, so a wrong sync word is refused after 4 bytes
     and a wrong descriptor as soon as its fixed part is there. */
  if (have < 4) return 0;
  if (be32(s) != FPGA3741_SYNC_WORD) return -1;
  if (have < 4 + FPGA3741_DESC_SIZE) return 0;
  const uint8_t *p = s + 4;
  out->magic = be32(p), out->length = be32(p + 4), out->id_high = be32(p + 8), out->id_low = be32(p + 12);
  out->fw_id = be32(p + 16);
  out->name_length = be16(p + 28);
  /* The length counts from the descriptor's start, so it must cover at least the descriptor and
     the name. The name limit keeps the later copy inside the kept bytes. */
  if (out->magic != FPGA3741_DESC_MAGIC || out->name_length > FPGA3741_NAME_MAX ||
      out->length < FPGA3741_DESC_SIZE + out->name_length || out->length > LENGTH_MAX)
    return -1;
  return have >= 4 + FPGA3741_DESC_SIZE + out->name_length ? 1 : 0;
}

/* Autoboot at power-up: the stream in flash, header first, when it holds a descriptor. */
static int boot_from_flash(struct fpga *m) {
  /* The setting is read from the trailer, so a change made through the controller takes effect at
     the next power-up. */
  if (m->tr->autoboot != FPGA3741_AUTOBOOT_ON) return 0;
  uint8_t s[LOAD_KEEP];
  for (unsigned k = 0; k < LOAD_KEEP / 2; ++k) {
    /* The high byte of a flash word comes first in the stream, as in config_write, so one image
       suits both ways. */
    s[2 * k] = rev8((uint8_t)(m->flash[k] >> 8));
    s[2 * k + 1] = rev8((uint8_t)m->flash[k]);
  }
  struct fpga3741_descriptor d;
  /* Besides a complete descriptor, the whole stream with its 4 sync bytes must fit in the flash. */
  if (descriptor(s, LOAD_KEEP - 1, &d) != 1 || 4 + d.length > FPGA3741_FLASH_SIZE) return 0;
  run(m, d.id_high, d.id_low, d.fw_id, (const char *)s + 4 + FPGA3741_DESC_SIZE, d.name_length);
  return 1;
}

/* Used for a new model and for a power cycle. Flash, locks and the load, reset and erase counters
   are not touched, so they carry on over a cycle. */
static void power_up(struct fpga *m) {
  stop(m);
  m->status = 0;
  m->mode = FL_ARRAY;
  m->fstatus = FPGA3741_FL_READY;
  m->unlocked = 0;
  m->ctrl_busy = 0;
  m->ctrl_status = 0;
  m->int_enable = m->int_mask = 0;
  m->sint_flags = 0;
  /* An application in flash goes before the one in the description; with neither, the status
     reports that there is none. */
  if (!boot_from_flash(m)) {
    if (m->d.id_high || m->d.id_low || m->d.name[0])
      run(m, m->d.id_high, m->d.id_low, m->d.fw_id, m->d.name, strlen(m->d.name));
    else m->status = FPGA3741_ST_NO_APPL | FPGA3741_ST_READY;
  }
  /* Comes last because run sets both bits. */
  if (m->d.never_ready) m->status &= ~(uint32_t)(FPGA3741_ST_DONE | FPGA3741_ST_READY);
}

/* ---- configuration port -------------------------------------------------------------------- */

static void config_write(struct fpga *m, uint16_t v) {
  /* The port listens only between the release of the reset and the start of an application. */
  if (!(m->status & FPGA3741_ST_CONFIG_MODE)) return;
  const uint8_t b[2] = {rev8((uint8_t)(v >> 8)), rev8((uint8_t)v)};
  for (int k = 0; k < 2; ++k) {
    /* Bytes past the kept part are only counted, since nothing but the header is evaluated. */
    if (m->load_len < LOAD_KEEP) m->load[m->load_len] = b[k];
    m->load_len++;
  }
  struct fpga3741_descriptor d;
  /* Tried again after each word, with no more than the bytes really kept. */
  const int got = descriptor(m->load, m->load_len < LOAD_KEEP ? m->load_len : LOAD_KEEP, &d);
  /* The error bit is set for a wrong sync word only; a bad descriptor behind a good one just
     leaves the load unfinished. A negative result needs 4 bytes, so the comparison has them. */
  if (got < 0) {
    if (be32(m->load) != FPGA3741_SYNC_WORD) m->status |= FPGA3741_ST_CRC_ERROR;
    return; /* nothing to run: no done comes */
  }
  /* The application starts on the word that completes the stream: a length of 100 needs 104 bytes,
     thus the 52nd word. */
  if (got == 0 || m->load_len < 4 + d.length || m->d.load_fails) return;
  run(m, d.id_high, d.id_low, d.fw_id, (const char *)m->load + 4 + FPGA3741_DESC_SIZE, d.name_length);
  m->loads++;
}

static void reset_write(struct fpga *m, uint16_t v) {
  if (v == FPGA3741_RESET_ASSERT) {
    stop(m);
    m->status = 0;
  } else if (v == FPGA3741_RESET_RELEASE) {
    /* A release starts a new stream at byte 0 and opens the configuration port. Values other than
       assert and release do nothing. */
    m->resets++;
    m->load_len = 0;
    m->status = FPGA3741_ST_NO_APPL | FPGA3741_ST_CONFIG_MODE | (m->d.never_ready ? 0u : FPGA3741_ST_READY);
  }
}

/* ---- configuration controller ------------------------------------------------------------- */

static uint16_t ctrl_status(struct fpga *m) {
  /* A stuck controller answers busy for good, and its countdown stands still. */
  if (m->d.ctrl_stuck) return FPGA3741_CTRL_BUSY;
  /* Reading is what lets the command finish, so the reader has to poll. Done then stays until the
     next command or power-up. */
  if (m->ctrl_busy && --m->ctrl_busy == 0) m->ctrl_status = FPGA3741_CTRL_DONE;
  return m->ctrl_busy ? FPGA3741_CTRL_BUSY : m->ctrl_status;
}

static void ctrl_start(struct fpga *m, uint16_t v) {
  if (v != 1 || !m->unlocked) return;
  /* The key is used up even when the command turns out to be another one, so each start needs a
     new unlock. */
  m->unlocked = 0;
  if (m->ctrl_command != FPGA3741_CTRL_SET_AUTOBOOT) return;
  /* Stored straight in the trailer; the busy phase that follows is only for show to the reader. */
  m->tr->autoboot = m->ctrl_value;
  m->ctrl_busy = CTRL_BUSY_READS;
}

/* ---- module flash ---------------------------------------------------------------------------- */

static unsigned block_of(uint32_t a) { return (a / FPGA3741_FLASH_BLOCK) % FPGA3741_FLASH_BLOCKS; }

static void flash_command(struct fpga *m, uint16_t v) {
  /* The block comes from the address register at the time of this write, so it must already be set
     when the confirming write arrives. */
  const unsigned blk = block_of(m->faddr);
  switch (m->mode) {
    /* The second write decides: confirm unlocks the block and lock-set locks it. Other values
       leave the lock as it was, without an error. */
    case FL_LOCK_SETUP:
      if (v == FPGA3741_FL_CONFIRM) m->tr->locked[blk] = 0;
      else if (v == FPGA3741_FL_LOCK_SET) m->tr->locked[blk] = 1;
      m->mode = FL_STATUS;
      return;
    case FL_ERASE_SETUP:
      /* A locked block or a missing confirm sets the error bit and leaves the data alone. */
      if (v == FPGA3741_FL_CONFIRM && !m->tr->locked[blk]) {
        /* The address is in bytes but the array in words, hence the halving. Erased words read
           0xFFFF. */
        for (uint32_t k = 0; k < FPGA3741_FLASH_BLOCK / 2; ++k) m->flash[blk * FPGA3741_FLASH_BLOCK / 2 + k] = 0xFFFF;
        m->erases++;
      } else m->fstatus |= FPGA3741_FL_ERROR;
      m->mode = FL_STATUS;
      return;
    case FL_BUF_COUNT:
      /* The value written is the count less 1: 0 announces one word and 511 the full 512. The mask
         keeps the count within the buffer, so the data phase cannot run over. */
      m->buf_n = (v & (BUF_WORDS - 1u)) + 1u;
      m->buf_i = 0;
      /* Kept for the whole sequence, so moving the address register while the data are written
         does not shift the target. */
      m->buf_start = m->faddr & ~1u;
      m->mode = FL_BUF_DATA;
      return;
    case FL_BUF_DATA:
      m->buf[m->buf_i++] = v;
      if (m->buf_i == m->buf_n) m->mode = FL_BUF_CONFIRM;
      return;
    case FL_BUF_CONFIRM:
      /* The lock is checked for the block of the first word, not for later words of the same
         buffer. */
      if (v == FPGA3741_FL_CONFIRM && !m->tr->locked[block_of(m->buf_start)]) {
        for (unsigned k = 0; k < m->buf_n; ++k) {
          /* Wraps at the end of the flash, so the index stays inside the mapping. */
          const uint32_t w = (m->buf_start / 2 + k) % (FPGA3741_FLASH_SIZE / 2);
          m->flash[w] &= m->buf[k]; /* programming only clears bits */
        }
      } else m->fstatus |= FPGA3741_FL_ERROR;
      m->mode = FL_STATUS;
      return;
    default: break;
  }
  /* Reached only when no sequence is open; unknown commands leave the mode unchanged. */
  switch (v) {
    case FPGA3741_FL_READ_ARRAY: m->mode = FL_ARRAY; break;
    case FPGA3741_FL_READ_STATUS: m->mode = FL_STATUS; break;
    case FPGA3741_FL_READ_ID:
      m->mode = FL_ID;
      m->id_addr = m->faddr;
      break;
    /* Errors pile up in the status until this command, a flash reset or a power-up, so a failure
       is still seen after later good operations. */
    case FPGA3741_FL_CLEAR_STATUS: m->fstatus = FPGA3741_FL_READY; break;
    case FPGA3741_FL_LOCK_SETUP: m->mode = FL_LOCK_SETUP; break;
    case FPGA3741_FL_ERASE: m->mode = FL_ERASE_SETUP; break;
    case FPGA3741_FL_WRITE_BUFFER: m->mode = FL_BUF_COUNT; break;
    default: break;
  }
}

static uint16_t flash_read(struct fpga *m) {
  switch (m->mode) {
    /* The byte address is halved to a word index, and the modulo keeps any register value inside
       the flash. */
    case FL_ARRAY: return m->flash[(m->faddr / 2) % (FPGA3741_FLASH_SIZE / 2)];
    case FL_ID:
      /* Offset 2 of a block gives that block's lock state. */
      if (m->id_addr % FPGA3741_FLASH_BLOCK == 2)
        return m->tr->locked[block_of(m->id_addr)] ? FPGA3741_FL_ID_LOCKED : 0;
      return m->id_addr % FPGA3741_FLASH_BLOCK == 0 ? 0x0089 : 0;
    default: return m->fstatus;
  }
}

/* ---- application window ---------------------------------------------------------------------- */

/* Register n (1-based) of a bank at base with its stride, and whether off is its high half. */
static unsigned reg_of(uint32_t off, uint32_t base, unsigned count, int *high) {
  /* Returns 0 for an offset outside the bank, which callers use as false when they try one bank
     after another. */
  if (off < base) return 0;
  const uint32_t rel = off - base;
  if (rel % 8u) return 0;
  const unsigned n = rel / FPGA3741_STRIDE + 1u;
  *high = (rel % FPGA3741_STRIDE) == FPGA3741_HIGH;
  return n <= count ? n : 0;
}

static uint32_t set_half(uint32_t word, int high, uint16_t v) {
  /* The other half keeps its value, so a 32-bit register can be written in two steps in either
     order. */
  return high ? (word & 0xFFFFu) | (uint32_t)v << 16 : (word & 0xFFFF0000u) | v;
}

static int window_write(struct fpga *m, uint32_t off, uint16_t v) {
  int high = 0;
  unsigned n;
  if ((n = reg_of(off, 0x1000u, FPGA3741_REGS, &high))) m->wreg[n] = set_half(m->wreg[n], high, v);
  else if (off >= FPGA3741_WRITE_STROBE_LO && off < FPGA3741_WRITE_STROBE_LO + 0x40u && off % 8u == 0) {
    const unsigned cell = (off - FPGA3741_WRITE_STROBE_LO) / FPGA3741_STRIDE;
    /* The low half is only remembered; the write to the high half is what counts as a strobe. */
    if ((off - FPGA3741_WRITE_STROBE_LO) % FPGA3741_STRIDE == 0) m->strobe_low[cell] = v;
    else m->strobes++;
  } else if ((n = reg_of(off, 0x4000u, FPGA3741_BUFFERS, &high))) {
    if (!high) m->commit_low[n] = v;
    else if (m->commit_low[n] == 1 && v == 0) {
      struct wbuf *b = &m->wb[n];
      /* The new set replaces the old one, and pending starts empty again for the next. */
      memcpy(b->committed, b->pending, b->npending * sizeof b->pending[0]);
      b->ncommitted = b->npending;
      b->npending = 0;
    }
  } else if ((n = reg_of(off, 0xC000u, FPGA3741_BUFFERS, &high))) {
    if (!high) m->request_low[n] = v;
    else if (m->request_low[n] == 1 && v == 0) {
      struct rbuf *b = &m->rb[n];
      /* A request takes a snapshot: the reply carries the words left in its high half and the
         status in its low half. It removes nothing; reading the data does. */
      const unsigned left = b->count - b->pos;
      b->taken = left < 0xFFFFu ? left : 0xFFFFu;
      b->reply = b->taken << 16 | (b->status & FPGA3741_RBUF_STATUS_MASK);
    }
  } else if ((n = reg_of(off, 0x40000u, FPGA3741_BUFFERS, &high))) {
    struct wbuf *b = &m->wb[n];
    if (!high) b->low = v;
    else if (b->npending < BUFFER_DEPTH / 64) b->pending[b->npending++] = (uint32_t)v << 16 | b->low;
  } else return 0;
  return 1;
}

static int window_read(struct fpga *m, uint32_t off, uint16_t *out) {
  int high = 0;
  unsigned n;
  if ((n = reg_of(off, 0x2000u, FPGA3741_REGS, &high))) *out = (uint16_t)(high ? m->rreg[n] >> 16 : m->rreg[n]);
  else if ((n = reg_of(off, 0xC000u, FPGA3741_BUFFERS, &high)))
    *out = (uint16_t)(high ? m->rb[n].reply >> 16 : m->rb[n].reply);
  else if ((n = reg_of(off, 0xC0000u, FPGA3741_BUFFERS, &high))) {
    struct rbuf *b = &m->rb[n];
    if (!high) {
      /* Reading the low half takes the next word and latches it, so the high half read afterwards
         belongs to the same word. An empty buffer gives 0 and the position stays. */
      b->latch = b->pos < b->count ? b->words[b->pos++] : 0;
      *out = (uint16_t)b->latch;
    } else *out = (uint16_t)(b->latch >> 16);
  } else return 0;
  return 1;
}

/* ---- cells ----------------------------------------------------------------------------------- */

static uint32_t name_word(const struct fpga *m, unsigned k) {
  /* The name is packed four characters to a word with the first in the lowest byte: "Fram" reads
     0x6D617246. The fourth byte of word 63 is forced to 0. */
  const uint8_t *p = (const uint8_t *)m->name + 4 * k;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)(k < 63 ? p[3] : 0) << 24;
}

static uint16_t half(uint32_t word, uint32_t off, uint32_t base) {
  /* Any offset other than the high half's gives the low half, so callers pass only the two offsets
     of the register. */
  return (uint16_t)(off == base + FPGA3741_HIGH ? word >> 16 : word);
}

static uint32_t model_read(void *ctx, uint32_t off, unsigned width) {
  struct fpga *m = ctx;
  (void)width;
  uint16_t v = 0;
  /* The running application sees every offset first and claims it with a nonzero result, so its
     cells may cover the fixed ones. */
  if (m->running && m->app && m->app->read(m->slot, off, &v)) return v;
  if (off < FPGA3741_NAME_REGS * FPGA3741_STRIDE && off % 8u == 0)
    return m->running ? half(name_word(m, off / FPGA3741_STRIDE), off % FPGA3741_STRIDE, 0) : 0;
  switch (off) {
    case FPGA3741_APPL_ID_HIGH:
    case FPGA3741_APPL_ID_HIGH + FPGA3741_HIGH: return half(m->id_high, off, FPGA3741_APPL_ID_HIGH);
    case FPGA3741_APPL_ID_LOW:
    case FPGA3741_APPL_ID_LOW + FPGA3741_HIGH: return half(m->id_low, off, FPGA3741_APPL_ID_LOW);
    case FPGA3741_FW_ID:
    case FPGA3741_FW_ID + FPGA3741_HIGH: return half(m->fw_id, off, FPGA3741_FW_ID);
    case FPGA3741_INT_MASK:
    case FPGA3741_INT_MASK + FPGA3741_HIGH: return half(m->int_mask, off, FPGA3741_INT_MASK);
    case FPGA3741_SINT_FLAGS: return m->sint_flags;
    case FPGA3741_BOARD_REV: return (uint16_t)m->d.board_rev;
    case FPGA3741_TEST_IF: return (uint16_t)(m->d.test_if & 1u);
    case FPGA3741_VOLTAGE: return (uint16_t)m->d.voltage;
    /* This read has a side effect: it moves a running command one step on. */
    case FPGA3741_CTRL_STATUS: return ctrl_status(m);
    case FPGA3741_PB_FAMILY: return (uint16_t)(m->d.pb_family & 0x3FFFu);
    case FPGA3741_PB_REVISION: return (uint16_t)m->d.pb_revision;
    /* The described error is added at the read, so neither a reset nor a new load removes it. */
    case FPGA3741_STATUS: return (uint16_t)(m->status | (m->d.crc_error ? FPGA3741_ST_CRC_ERROR : 0u));
    case FPGA3741_FLASH_PORT: return flash_read(m);
    default: break;
  }
  if (m->running && window_read(m, off, &v)) return v;
  /* Cells that nobody decodes read as all ones. */
  return 0xFFFFu;
}

static void model_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct fpga *m = ctx;
  const uint16_t v = (uint16_t)value;
  (void)width;
  if (m->running && m->app && m->app->write(m->slot, off, v)) return;
  switch (off) {
    case FPGA3741_INT_ENABLE: m->int_enable = v; return;
    /* Swallowed on purpose of the model: only 16 enable bits are kept, and the write must not fall
       through to the window. */
    case FPGA3741_INT_ENABLE + FPGA3741_HIGH: return;
    case FPGA3741_INT_MASK:
    case FPGA3741_INT_MASK + FPGA3741_HIGH: m->int_mask = set_half(m->int_mask, off != FPGA3741_INT_MASK, v); return;
    case FPGA3741_SINT_FLAGS: m->sint_flags &= (uint16_t)~v; return; /* written-back bits clear */
    /* Any other value written here takes the permission away again. */
    case FPGA3741_CTRL_KEY: m->unlocked = v == FPGA3741_CTRL_UNLOCK; return;
    case FPGA3741_CTRL_VALUE: m->ctrl_value = v; return;
    case FPGA3741_CTRL_COMMAND: m->ctrl_command = v; return;
    case FPGA3741_CTRL_START: ctrl_start(m, v); return;
    case FPGA3741_RESET: reset_write(m, v); return;
    case FPGA3741_CONFIG_PORT: config_write(m, v); return;
    /* The address is set in two halves, each keeping the other, so both need writing when a target
       lies in another 64 KiB. */
    case FPGA3741_FLASH_ADDR_LO: m->faddr = (m->faddr & 0xFFFF0000u) | v; return;
    case FPGA3741_FLASH_ADDR_HI: m->faddr = (m->faddr & 0xFFFFu) | (uint32_t)v << 16; return;
    case FPGA3741_FLASH_PORT: flash_command(m, v); return;
    case FPGA3741_FLASH_RESET:
      /* Bit 2 drops an unfinished sequence and clears errors; contents and locks stay. */
      if (v & 4u) {
        m->mode = FL_ARRAY;
        m->fstatus = FPGA3741_FL_READY;
      }
      return;
    default: break;
  }
  if (m->running) window_write(m, off, v);
}

static const sim_vt3741_module_ops ops = {.read = model_read, .write = model_write};

/* ---- set-up and inspection ------------------------------------------------------------- */

/* A model is the module's hardware, not the unit's memory: its state and its flash are
 * mapped apart, never taken from the board's heap (malloc is the board program's). */
static void *model_map(size_t size) {
  /* An anonymous mapping is zero-filled. destroy relies on this, since null pointers mark what was
     not yet created. */
  void *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

static int storage_open(struct fpga *m) {
  /* Without a file name the flash is private memory and goes with the model. */
  if (!m->d.flash_file[0]) {
    if (!(m->file = model_map(FILE_SIZE))) return -1;
  } else {
    int fd = open(m->d.flash_file, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st;
    /* A file of another size is cut or extended. Added bytes read 0, so a newly made file fails
       the magic test below and is initialised. */
    if (fstat(fd, &st) != 0 || ((size_t)st.st_size != FILE_SIZE && ftruncate(fd, FILE_SIZE) != 0)) {
      close(fd);
      return -1;
    }
    /* A shared mapping carries changes into the file, and it stays valid after the descriptor is
       closed. */
    void *p = mmap(NULL, FILE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return -1;
    m->file = p;
  }
  m->flash = (uint16_t *)m->file;
  m->tr = (struct trailer *)(m->file + FPGA3741_FLASH_SIZE);
  if (m->tr->magic != TRAILER_MAGIC) { /* a fresh part: erased, locked, autoboot off */
    memset(m->file, 0xFF, FPGA3741_FLASH_SIZE);
    m->tr->magic = TRAILER_MAGIC;
    m->tr->autoboot = FPGA3741_AUTOBOOT_OFF;
    /* Every block starts locked, so a new part must be unlocked before an erase or a program
       works. */
    memset(m->tr->locked, 1, sizeof m->tr->locked);
  }
  return 0;
}

/* Also used for a model whose set-up failed half way, hence the tests for missing parts. */
static void destroy(struct fpga *m) {
  if (!m) return;
  if (m->file) munmap(m->file, FILE_SIZE);
  for (unsigned b = 0; b <= FPGA3741_BUFFERS; ++b) free(m->rb[b].words);
  munmap(m, sizeof *m);
}

void sim_fpga3741_remove(unsigned slot) {
  if (slot >= SLOTS || !mods[slot]) return;
  /* Unplugged first, so the slot does not lead to memory that is about to be unmapped. */
  sim_vt3741_module_attach(slot, NULL, NULL);
  destroy(mods[slot]);
  mods[slot] = NULL;
}

int sim_fpga3741_set(unsigned slot, const struct sim_fpga3741_desc *d) {
  if (slot >= SLOTS) return -1;
  struct fpga *m = model_map(sizeof *m);
  if (!m) return -1;
  m->d = *d;
  m->slot = slot;
  /* Both texts are ended by force, because the copied description may fill its arrays completely. */
  m->d.name[FPGA3741_NAME_MAX] = m->d.flash_file[sizeof m->d.flash_file - 1] = 0;
  /* On failure the slot's previous model is still in place and keeps working. */
  if (storage_open(m) != 0) {
    destroy(m);
    return -1;
  }
  power_up(m);
  /* The old model goes only when the new one is ready. This also unplugs the slot, so the attach
     at the end is needed even if run has already made one. */
  sim_fpga3741_remove(slot);
  mods[slot] = m;
  return sim_vt3741_module_attach(slot, &ops, m);
}

static struct fpga *mod(unsigned slot) { return slot < SLOTS ? mods[slot] : NULL; }

int sim_fpga3741_power_cycle(unsigned slot) {
  struct fpga *m = mod(slot);
  if (!m) return -1;
  power_up(m);
  return 0;
}

int sim_fpga3741_get_state(unsigned slot, struct sim_fpga3741_state *out) {
  struct fpga *m = mod(slot);
  if (!m) return -1;
  *out = (struct sim_fpga3741_state){.status = m->status,
                                     .autoboot = m->tr->autoboot,
                                     .int_enable = m->int_enable,
                                     .int_mask = m->int_mask,
                                     .loads = m->loads,
                                     .resets = m->resets,
                                     .strobes = m->strobes,
                                     .id_high = m->id_high,
                                     .id_low = m->id_low,
                                     .fw_id = m->fw_id};
  memcpy(out->name, m->name, sizeof out->name);
  return 0;
}

unsigned sim_fpga3741_flash(unsigned slot, uint32_t offset, uint8_t *out, unsigned cap) {
  struct fpga *m = mod(slot);
  if (!m || offset >= FPGA3741_FLASH_SIZE) return 0;
  const unsigned n = FPGA3741_FLASH_SIZE - offset < cap ? FPGA3741_FLASH_SIZE - offset : cap;
  for (unsigned k = 0; k < n; ++k) {
    /* The high byte of a word is given at the even offset: 0x1234 comes out as 0x12, 0x34. Bits
       are as stored, without the reversal used for streams. */
    const uint16_t w = m->flash[(offset + k) / 2];
    out[k] = (uint8_t)((offset + k) % 2 ? w : w >> 8);
  }
  return n;
}

unsigned sim_fpga3741_erases(unsigned slot) { return mod(slot) ? mod(slot)->erases : 0; }

void sim_fpga3741_set_read_reg(unsigned slot, unsigned n, uint32_t value) {
  /* Number 0 is refused, as registers count from 1; it would otherwise hit the unused first
     element. */
  if (mod(slot) && n >= 1 && n <= FPGA3741_REGS) mods[slot]->rreg[n] = value;
}
uint32_t sim_fpga3741_write_reg(unsigned slot, unsigned n) {
  return mod(slot) && n >= 1 && n <= FPGA3741_REGS ? mods[slot]->wreg[n] : 0;
}
void sim_fpga3741_set_flags(unsigned slot, uint16_t flags) {
  /* Flags are added to those pending and stay until the unit writes them back. No interrupt line
     is raised here. */
  if (mod(slot)) mods[slot]->sint_flags |= flags;
}

void sim_fpga3741_fill_read_buffer(unsigned slot, unsigned b, const uint32_t *words, unsigned count, uint32_t status) {
  struct fpga *m = mod(slot);
  /* The reply has 16 bits for the number of words, so a larger count is refused and the old
     contents stay. */
  if (!m || b < 1 || b > FPGA3741_BUFFERS || count > 0xFFFFu) return;
  struct rbuf *r = &m->rb[b];
  free(r->words);
  r->words = count ? malloc(count * sizeof *words) : NULL;
  /* When memory is short the buffer is left empty instead of pointing nowhere. */
  if (count && !r->words) count = 0;
  if (count) memcpy(r->words, words, count * sizeof *words);
  /* The reply stays 0 until the unit makes a new request, even though words are already there. */
  r->count = count, r->pos = 0, r->status = status, r->reply = 0, r->taken = 0;
}

unsigned sim_fpga3741_write_buffer(unsigned slot, unsigned b, uint32_t *out, unsigned cap) {
  struct fpga *m = mod(slot);
  if (!m || b < 1 || b > FPGA3741_BUFFERS) return 0;
  const struct wbuf *w = &m->wb[b];
  const unsigned n = w->ncommitted < cap ? w->ncommitted : cap;
  memcpy(out, w->committed, n * sizeof *out);
  /* Returns the full number committed, not the number copied, so a result above cap tells the
     caller that words were left out. */
  return w->ncommitted;
}

/* ---- the description ----------------------------------------------------------------------- */

static void desc_default(struct sim_fpga3741_desc *d) {
  memset(d, 0, sizeof *d);
  d->pb_family = 0x12;
  d->pb_revision = 0x0102;
  d->board_rev = 0x0103;
  /* Gives 0x00120102, the family 0x12 above the revision 0x0102. */
  d->fw_id = 0x12u << 16 | 0x01u << 8 | 0x02u;
  d->id_high = 0x000001u;
  d->id_low = 0x00000001u;
  strcpy(d->name, "Framework Test Application");
}

/* ZPR_SIM_FPGA3741="slot:key=value:...,slot:..." (name and flash take text up to ':' or ','). */
static void parse_desc(unsigned slot, struct sim_fpga3741_desc *d) {
  /* Goes through all entries, so a later entry for the same slot overrides keys set by an earlier
     one. An unset variable leaves the defaults. */
  for (const char *p = getenv("ZPR_SIM_FPGA3741"); p && *p;) {
    unsigned s = 0;
    int used = 0;
    if (sscanf(p, "%u%n", &s, &used) == 1 && s == slot) {
      const char *q = p + used;
      while (*q == ':') {
        char key[24], text[256];
        int n = 0;
        /* The widths leave room for the closing zero in both arrays. An empty value or a malformed
           key ends this entry, keeping what was set before it. */
        if (sscanf(q, ":%23[a-z_]=%255[^:,]%n", key, text, &n) != 2) break;
        /* Base 0 accepts decimal, 0x and octal numbers. It is computed for text keys too, where it
           is not used; unknown keys are passed over. */
        const uint32_t value = (uint32_t)strtoul(text, NULL, 0);
        if (!strcmp(key, "name")) snprintf(d->name, sizeof d->name, "%s", text);
        else if (!strcmp(key, "flash")) snprintf(d->flash_file, sizeof d->flash_file, "%s", text);
        else if (!strcmp(key, "family")) d->pb_family = value;
        else if (!strcmp(key, "revision")) d->pb_revision = value;
        else if (!strcmp(key, "board_rev")) d->board_rev = value;
        else if (!strcmp(key, "voltage")) d->voltage = value;
        else if (!strcmp(key, "test_if")) d->test_if = value;
        else if (!strcmp(key, "crc")) d->crc_error = value;
        else if (!strcmp(key, "never_ready")) d->never_ready = value;
        else if (!strcmp(key, "load_fails")) d->load_fails = value;
        else if (!strcmp(key, "ctrl_stuck")) d->ctrl_stuck = value;
        else if (!strcmp(key, "id_high")) d->id_high = value;
        else if (!strcmp(key, "id_low")) d->id_low = value;
        else if (!strcmp(key, "fw_id")) d->fw_id = value;
        q += n;
      }
    }
    /* A value cannot contain a comma, so the next comma always starts the next entry. */
    p = strchr(p, ',');
    if (p) ++p;
  }
}

void sim_fpga3741_start(void) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  for (unsigned slot = 0; slot < SLOTS; ++slot) {
    if ((io[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) != FPGA3741_TYPE ||
        io[ZPR_VT3741_IO_VARIANT + slot] != FPGA3741_VARIANT)
      continue;
    struct sim_fpga3741_desc d;
    desc_default(&d);
    parse_desc(slot, &d);
    /* A slot that fails is only logged and the loop goes on, so the others still get their models. */
    if (sim_fpga3741_set(slot, &d) != 0)
      sim_log("VT3741 FPGA module: slot %u has no model (memory or flash file)", slot);
  }
}
