/* Serial ports of the bus boards, each a 16550 instance behind its board's registers.
 * VT6222, VT6230, VT6231 (types 35, 29, 33): one UART at words 0x800A8 + n of the fast
 * window (low 8 bits), slave interrupt 7. VT6430S (type 14): four UARTs behind an
 * indirect window, word 13 selecting the register for all four and words 0-3 the data
 * ports, word 14 the board's interrupt line (bits 0-2), slave interrupt = channel.
 * ZPR_SIM_VT6430S_JUMPER="slot:line,..." fixes word 14 as a jumper would. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "zpr_sim_ser16550.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"

#define SINGLE_WORD0 0x800A8u
#define SINGLE_CLOCK 16000000u
#define SINGLE_SLAVE 7u
#define QUAD_CLOCK 1843200u
#define QUAD_SELECT 13u
#define QUAD_LINE 14u

struct port {
  unsigned slot, slave;
};

struct serial_board {
  unsigned slot;
  int quad;
  sim_ser16550 *uart[4];
  struct port ports[4];
  uint32_t select, line, words[16];
  int jumper; /* -1: word 14 as written */
};

static struct serial_board boards[ZPR_XPB_SLOTS];

static void raise_request(void *ctx) {
  const struct port *p = ctx;
  sim_xpb_slave_request(p->slot, p->slave);
}

/* The output is still up: the request again, and with it the bus line (a request the
 * ICU still holds may be one whose line the board never took). */
static void raise_again(void *ctx) {
  const struct port *p = ctx;
  sim_xpb_slave_request(p->slot, p->slave);
}

/* ---- single-port boards ---------------------------------------------------------------- */

static uint32_t single_read(void *ctx, uint32_t off, unsigned width) {
  struct serial_board *b = ctx;
  (void)width;
  uint32_t w = off / 4u;
  if (w >= SINGLE_WORD0 && w < SINGLE_WORD0 + 8u && b->uart[0]) return sim_ser16550_read(b->uart[0], w - SINGLE_WORD0);
  return 0;
}

static void single_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct serial_board *b = ctx;
  (void)width;
  uint32_t w = off / 4u;
  if (w >= SINGLE_WORD0 && w < SINGLE_WORD0 + 8u && b->uart[0])
    sim_ser16550_write(b->uart[0], w - SINGLE_WORD0, (uint8_t)value);
}

static const sim_device_ops single_ops = {.read = single_read, .write = single_write};

/* ---- the serial interface board -------------------------------------------------------- */

static uint32_t quad_read(void *ctx, uint32_t off, unsigned width) {
  struct serial_board *b = ctx;
  (void)width;
  uint32_t reg = off & ~3u, w = reg / 4u, v;
  if (sim_xpb_icu_read(b->slot, reg, &v)) return v;
  if (reg == SIM_XPB_ID_REG) return sim_xpb_slot_id(b->slot);
  if (w < 4u) return b->uart[w] ? sim_ser16550_read(b->uart[w], b->select) : 0xFFu;
  if (w == QUAD_SELECT) return b->select;
  if (w == QUAD_LINE) return b->jumper >= 0 ? (uint32_t)b->jumper : b->line;
  return b->words[w];
}

static void quad_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct serial_board *b = ctx;
  (void)width;
  uint32_t reg = off & ~3u, w = reg / 4u;
  if (sim_xpb_icu_write(b->slot, reg, value)) return;
  if (reg == SIM_XPB_ID_REG) return;
  if (w < 4u) {
    if (b->uart[w]) sim_ser16550_write(b->uart[w], b->select, (uint8_t)value);
  } else if (w == QUAD_SELECT) {
    b->select = value & 7u;
  } else if (w == QUAD_LINE) {
    b->line = value & 7u;
  } else {
    b->words[w] = value;
  }
}

static const sim_device_ops quad_ops = {.read = quad_read, .write = quad_write};

/* ---- start --------------------------------------------------------------------------- */

static int jumper_of(unsigned slot) {
  const char *spec = getenv("ZPR_SIM_VT6430S_JUMPER");
  for (const char *p = spec; p && *p;) {
    unsigned s, line;
    if (sscanf(p, "%u:%u", &s, &line) == 2 && s == slot) return (int)(line & 7u);
    p = strchr(p, ',');
    if (p) ++p;
  }
  return -1;
}

static void start_board(unsigned slot, int quad) {
  struct serial_board *b = &boards[slot];
  *b = (struct serial_board){.slot = slot, .quad = quad, .jumper = quad ? jumper_of(slot) : -1};
  for (unsigned c = 0; c < (quad ? 4u : 1u); ++c) {
    char label[16];
    snprintf(label, sizeof label, "%u.%u", slot, c);
    b->ports[c] = (struct port){slot, quad ? c : SINGLE_SLAVE};
    b->uart[c] = sim_ser16550_create(label, quad ? QUAD_CLOCK : SINGLE_CLOCK, raise_request, &b->ports[c]);
    if (b->uart[c]) sim_ser16550_set_again(b->uart[c], raise_again);
  }
  if (quad) sim_xpb_model_set(slot, &quad_ops, NULL, b);
  else sim_xpb_model_set(slot, NULL, &single_ops, b);
}

void sim_xpb_serial_start(void) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (sim_xpb_slot_id(slot) == SIM_XPB_EMPTY_ID) continue;
    switch (sim_xpb_slot_type(slot)) {
      case 14: start_board(slot, 1); break;
      case 29:
      case 33:
      case 35: start_board(slot, 0); break;
      default: break;
    }
  }
}

int sim_xpb_serial_board(unsigned slot, int quad) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  start_board(slot, quad);
  return 0;
}

sim_ser16550 *sim_xpb_serial_uart(unsigned slot, unsigned channel) {
  return slot < ZPR_XPB_SLOTS && channel < 4 ? boards[slot].uart[channel] : NULL;
}
