/* Register models of the VT6522, VT6523, VT6475 and VT583 (see zpr_xpb_fpga.h). */
#include "zpr_xpb_fpga.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_internal.h"
#include "zpr_bus_desc.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

/* Models four kinds of board, each with a small slot register window and a larger fast window,
   from one state record per slot. A setter plugs the board, which clears the record, then fills in
   the caller's data or defaults, and attaches the handlers last. Slot accesses go to the ICU model
   first, then to the id register, then to the board's own words. The id register also opens the
   fast window for every kind but the VT583. At start the boards are chosen from the slot ids. */
enum kind { NONE, VT6522, VT6523, VT6475, VT583 };

#define FAST_BOARD(id) ((id) >> 24 == 0xEDu || (id) >> 24 == 0xEEu)

struct board {
  enum kind kind;
  unsigned slot;
  uint32_t regs[16];
  /* Zero after plugging, so the fast window reads 0 until an even value is written to the id
     register. */
  uint32_t window_open; /* id register written 0 */
  struct sim_fpga_board fpga;
  struct sim_com_carrier com;
  struct sim_link_board link;
  uint32_t unqueried; /* VT583 +0x10008C */
};

static struct board boards[ZPR_XPB_SLOTS];

/* ---- slot window ---------------------------------------------------------------------------- */

static uint32_t regs_read(void *ctx, uint32_t off, unsigned width) {
  struct board *b = ctx;
  (void)width;
  /* The mask drops the byte offset and repeats the sixteen words every 64 bytes, so the index into
     regs stays below 16. */
  uint32_t reg = off & 0x3Cu, v;
  if (sim_xpb_icu_read(b->slot, reg, &v)) return v;
  if (reg == SIM_XPB_ID_REG) return sim_xpb_id_register(b->slot);
  switch (b->kind) {
    case VT6522:
      /* Bit 4 comes from the configured state and the rest reads as written: 0xFF written with
         state 0 reads back 0xEF. */
      if (reg == 0x0C) return (b->regs[3] & ~0x10u) | (b->fpga.state & 0x10u);
      break;
    case VT6523:
      if (reg == 0x20) return b->fpga.state;
      if (reg == 0x34) return b->fpga.piggy;
      break;
    case VT583:
      if (reg == 0x20) return 0; /* no errors */
      if (reg == 0x38) return 0x00010203u;
      break;
    default: break;
  }
  return b->regs[reg / 4];
}

static void regs_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t reg = off & 0x3Cu;
  if (sim_xpb_icu_write(b->slot, reg, value)) return;
  if (reg == SIM_XPB_ID_REG) {
    /* Bit 0 clear opens the fast window and bit 0 set closes it; the value itself is not stored. */
    b->window_open = !(value & 1u);
    return;
  }
  b->regs[reg / 4] = value;
}

/* ---- fast window ---------------------------------------------------------------------------- */

static uint32_t text_word(const char *text, uint32_t at) {
  uint32_t w = 0;
  /* The last word that fits starts at 252 and takes bytes 252 to 255. The bytes are copied in host
     order, so on a little-endian host the first character lands in bits 0-7. */
  if (at <= 252) memcpy(&w, text + at, 4);
  return w;
}

static uint32_t vt6522_fast(const struct board *b, uint32_t off) {
  if (off == 0x210810) return b->fpga.version;
  if (off == 0x21080C) return b->fpga.piggy;
  if (off >= 0x210700 && off < 0x210800) return text_word(b->fpga.text, off - 0x210700);
  return 0;
}

static uint32_t vt6523_fast(const struct board *b, uint32_t off) {
  if (off == 0x200) return b->fpga.version;
  if (off == 0x1C0 || off == 0x1C4) return b->fpga.build[(off - 0x1C0) / 4];
  if (off < 0x100) return text_word(b->fpga.text, off);
  return 0;
}

static uint32_t vt6475_fast(const struct board *b, uint32_t off) {
  const uint32_t p = off >> 16;
  /* Each position has 64 KiB of the window and its own enable bit in word 3: position 2 begins at
     0x20000 and needs bit 5. A disabled position reads 0xFFFF, the same as an empty one. */
  if (p > 3 || !(b->regs[3] & 1u << (3 + p))) return 0xFFFFu;
  if ((off & 0xFFFFu) == 0xFFF0u) return b->com.module[p];
  if ((off & 0xFFFFu) == 0xFFF8u) return b->com.version[p];
  return 0xFFFFu;
}

/* The link board's registers, all from its slave systems. */
static uint32_t vt583_fast(const struct board *b, uint32_t off) {
  const struct sim_link_board *l = &b->link;
  /* Sixteen id words per port: port index 2, address 3 is word 35, at 0x10108C. An address without
     a slave reads as the empty id, not as the 0 kept in the table. */
  if (off >= 0x101000 && off < 0x101000 + 4 * 16 * SIM_VT583_PORTS) {
    uint32_t i = (off - 0x101000) / 4, id = l->id[i / 16][i % 16];
    return id ? id : SIM_XPB_EMPTY_ID;
  }
  /* One word per port, with bit a set when address a is occupied. */
  if (off >= 0x100040 && off < 0x100060) {
    uint32_t p = (off - 0x100040) / 4, used = 0;
    for (unsigned a = 0; a < 16; ++a)
      if (l->id[p][a]) used |= 1u << a;
    return used;
  }
  /* A port with at least one slave sets its bit in each of the three low bytes: port index 2 gives
     0x040404. */
  if (off == 0x100060) {
    uint32_t w = 0;
    for (unsigned p = 0; p < SIM_VT583_PORTS; ++p)
      for (unsigned a = 0; a < 16; ++a)
        if (l->id[p][a]) w |= 0x10101u << p;
    return w;
  }
  /* Four addresses to a word, one byte each: 0x10 for present, 8 for a fast board, and the port
     index in the low bits. A fast board on port index 2, address 5 is byte 1 of the second word,
     0x1A. */
  if (off >= 0x100064 && off < 0x100074) {
    uint32_t k = (off - 0x100064) / 4, w = 0;
    for (unsigned j = 0; j < 4; ++j)
      for (unsigned p = 0; p < SIM_VT583_PORTS; ++p) {
        uint32_t id = l->id[p][4 * k + j];
        if (id) w |= (0x10u | (FAST_BOARD(id) ? 8u : 0u) | p) << (8 * j);
      }
    return w;
  }
  if (off == 0x10007C) return 0x00020160u; /* master, mode by software, VCC driver on, no I/O error */
  if (off == 0x10008C) return b->unqueried;
  /* A port without slaves reads 0; otherwise the number is built from slot and port, so slot 3,
     port index 0 gives 5830401. */
  if (off >= 0x100090 && off < 0x1000B0) {
    uint32_t p = (off - 0x100090) / 4;
    for (unsigned a = 0; a < 16; ++a)
      if (l->id[p][a]) return 5830100u + 100u * b->slot + p + 1u;
    return 0;
  }
  if (off == 0x1000B0) return 5830000u + b->slot;
  return 0;
}

static uint32_t fast_read(void *ctx, uint32_t off, unsigned width) {
  const struct board *b = ctx;
  (void)width;
  off &= ~3u;
  /* Tested before window_open, because the VT583 answers whether or not its id register was
     written. */
  if (b->kind == VT583) return vt583_fast(b, off);
  if (!b->window_open) return 0;
  switch (b->kind) {
    case VT6522: return vt6522_fast(b, off);
    case VT6523: return vt6523_fast(b, off);
    case VT6475: return vt6475_fast(b, off);
    default: return 0;
  }
}

static void fast_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct board *b = ctx;
  (void)width;
  /* The one fast-window word that keeps a written value; other writes are dropped. */
  if (b->kind == VT583 && (off & ~3u) == 0x10008C) b->unqueried = value;
}

static const sim_device_ops slot_ops = {.read = regs_read, .write = regs_write};
static const sim_device_ops window_ops = {.read = fast_read, .write = fast_write};

/* ---- plugging ------------------------------------------------------------------------------- */

static struct board *plug(unsigned slot, enum kind kind) {
  if (slot >= ZPR_XPB_SLOTS) return NULL;
  struct board *b = &boards[slot];
  /* Wipes what an earlier board in this slot left behind, including an open window, so kind and
     slot must be set afterwards. */
  memset(b, 0, sizeof *b);
  b->kind = kind;
  b->slot = slot;
  return b;
}

/* Comes last in every setter, so the handlers are registered only once the board's data is
   complete. It also passes on the NULL that plug returns for a slot out of range. */
static int attach(struct board *b) { return b ? sim_xpb_model_set(b->slot, &slot_ops, &window_ops, b) : -1; }

void sim_vt6522_default(struct sim_fpga_board *f) {
  memset(f, 0, sizeof *f);
  f->version = 0x00010004u; /* 1.0.4 */
  f->piggy = 0x30010200u;   /* fitted, 1.2.0 */
  snprintf(f->text, sizeof f->text, "VT6522 FPGA design");
}

void sim_vt6523_default(struct sim_fpga_board *f) {
  memset(f, 0, sizeof *f);
  f->state = 0x100u;        /* loaded */
  f->version = 0x00020100u; /* 2.1.0 */
  f->piggy = 0x80010000u;   /* fitted, 1.0.0 */
  f->build[0] = 0x00000001u;
  f->build[1] = 0x6523A001u;
  snprintf(f->text, sizeof f->text, "VT6523 FPGA application");
}

/* One VT6455 in position 0, version 1.0.2; the others empty. */
void sim_vt6475_default(struct sim_com_carrier *c) {
  /* 0xFFFF is also what a disabled position reads, so an empty position looks the same either way. */
  for (unsigned p = 0; p < 4; ++p) c->module[p] = c->version[p] = 0xFFFFu;
  c->module[0] = 6455u;
  c->version[0] = 0x102u;
}

static int fpga_set(unsigned slot, enum kind kind, const struct sim_fpga_board *f) {
  struct board *b = plug(slot, kind);
  if (!b) return -1;
  /* The caller's description is copied; without one the board gets the defaults of its kind. */
  if (f) b->fpga = *f;
  else if (kind == VT6522) sim_vt6522_default(&b->fpga);
  else sim_vt6523_default(&b->fpga);
  return attach(b);
}

int sim_vt6522_set(unsigned slot, const struct sim_fpga_board *f) { return fpga_set(slot, VT6522, f); }
int sim_vt6523_set(unsigned slot, const struct sim_fpga_board *f) { return fpga_set(slot, VT6523, f); }

int sim_vt6475_set(unsigned slot, const struct sim_com_carrier *c) {
  struct board *b = plug(slot, VT6475);
  if (!b) return -1;
  if (c) b->com = *c;
  else sim_vt6475_default(&b->com);
  return attach(b);
}

int sim_vt583_set(unsigned slot, const struct sim_link_board *l) {
  struct board *b = plug(slot, VT583);
  if (!b) return -1;
  /* Without a description the link stays as plug cleared it, with no slaves on any port. */
  if (l) b->link = *l;
  return attach(b);
}

/* "S:P:A=BOARD" items for the link board in slot `slot`; a wrong item ends the board. */
static void slaves_of(unsigned slot, const char *spec, struct sim_link_board *l) {
  memset(l, 0, sizeof *l);
  for (const char *p = spec; p && *p;) {
    const char *end = strchr(p, ',');
    /* The last item has no comma after it and runs to the end of the string. */
    size_t n = end ? (size_t)(end - p) : strlen(p);
    char item[64], board[48];
    unsigned s, port, address;
    /* At most 63 characters are accepted, which leaves room for the terminator written below. */
    if (n >= sizeof item) sim_fatal("ZPR_SIM_VT583_SLAVES: item too long");
    memcpy(item, p, n);
    item[n] = 0;
    /* The 47 in the format matches board[48]. All four fields must be converted before the range
       tests mean anything. */
    if (sscanf(item, "%u:%u:%u=%47s", &s, &port, &address, board) != 4 || s > 15 || port < 1 ||
        port > SIM_VT583_PORTS || address > 15) {
      sim_log("ZPR_SIM_VT583_SLAVES: '%s' is not slot:port:address=board (port 1-8, address 0-15)", item);
      sim_fatal("a link board's slave systems cannot be read");
    }
    int32_t type;
    uint32_t id;
    char *tail;
    /* The catalogue is tried first; any other text must be a whole number, decimal, octal or 0x
       hex. Zero is refused because it marks a free address in the table. */
    if (sim_xpb_catalogue_find(board, &type, &id) != 0) {
      id = (uint32_t)strtoul(board, &tail, 0);
      if (*tail || !id || id == SIM_XPB_EMPTY_ID) {
        sim_log("ZPR_SIM_VT583_SLAVES: unknown board '%s'", board);
        sim_fatal("a link board's slave systems cannot be read");
      }
    }
    /* Items for other slots are checked as well but not kept. Ports count from 1 in the text and
       from 0 in the table, so 3:2:5 fills id[1][5] of slot 3. */
    if (s == slot) l->id[port - 1][address] = id;
    p = end ? end + 1 : NULL;
  }
}

void sim_xpb_fpga_start(void) {
  /* If the variable is unset, the item loop never runs and link boards start without slaves. */
  const char *slaves = getenv("ZPR_SIM_VT583_SLAVES");
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    /* The upper 16 bits of the id select the model; slots with other ids are left alone. */
    switch (sim_xpb_slot_id(slot) >> 16) {
      case 0xED0Cu: sim_vt6522_set(slot, NULL); break;
      case 0xED0Fu: sim_vt6523_set(slot, NULL); break;
      case 0xED0Du: sim_vt6475_set(slot, NULL); break;
      case 0xED10u: {
        struct sim_link_board l;
        slaves_of(slot, slaves, &l);
        sim_vt583_set(slot, &l);
        break;
      }
      default: break;
    }
  }
}
