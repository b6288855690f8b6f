/* Inter-processor interrupts: the 16 lines of each link port, the link sub-interrupts that
 * line 13 carries (toggle bits in channel 8 words 2000-2031), and one handler table per
 * port with the dispatcher that the port's board interrupt runs. The board's operations
 * come through its board header, so that every board with the link module builds it. */
#include <stdlib.h>

#include "zpr_board.h"
#include "vtmsg.h"
#include "vtvl.h"
#include "vtvl_board.h"
#include "zpr_sim.h"

#define LINES 16u
#define REG_CONFIG 0x10u
#define REG_TRIGGER 0x14u
#define REG_ACK 0x20u
#define REG_MASK 0x24u
#define SINT_CHANNEL 8u

struct vtvl_ipi_sint_sender_struct vtvl_ipi_sint_sender[4];
struct vtvl_ipi_sint_receiver_struct vtvl_ipi_sint_receiver[4];
int vtvl_ipi_sint_initialized;

/* One table per port, null until the first handler is installed there. */
vtvl_ipi_handler *ipi_vl_vector_0, *ipi_vl_vector_1, *ipi_vl_vector_2, *ipi_vl_vector_3;
int ipi_vl_init_flag[4];

static vtvl_ipi_handler **const tables[4] = {&ipi_vl_vector_0, &ipi_vl_vector_1, &ipi_vl_vector_2, &ipi_vl_vector_3};

static uint32_t reg_get(unsigned port, uint32_t off) { return sim_reg_read32(vtvl_register_address(port, off)); }
static void reg_put(unsigned port, uint32_t off, uint32_t v) { sim_reg_write32(vtvl_register_address(port, off), v); }

/* ---- lines ---------------------------------------------------------------------------------- */

uint32_t vtvl_ipi_configure(unsigned port, unsigned line, uint32_t mode) {
  if (port > 3 || line >= LINES) return 0;
  uint32_t word = reg_get(port, REG_CONFIG), shift = 2u * line;
  reg_put(port, REG_CONFIG, (word & ~(3u << shift)) | (mode & 3u) << shift);
  return (word >> shift) & 3u;
}

void vtvl_ipi_interrupt(unsigned port, unsigned number) {
  if (port > 3) return;
  if (number < LINES) reg_put(port, REG_TRIGGER, 1u << number);
  else if (vtvl_ipi_sint_initialized) (void)vtvl_ipi_sint_interrupt(port, (int)(number - LINES));
}

void vtvl_ipi_acknowledge(unsigned port, unsigned line) {
  if (port <= 3 && line < LINES) reg_put(port, REG_ACK, 1u << line);
}

void vtvl_ipi_enable(unsigned port, unsigned line) {
  /* A set mask bit blocks its line, so enabling clears the bit. */
  if (port <= 3 && line < LINES) reg_put(port, REG_MASK, reg_get(port, REG_MASK) & ~(1u << line));
}

void vtvl_ipi_disable(unsigned port, unsigned line) {
  if (port <= 3 && line < LINES) reg_put(port, REG_MASK, reg_get(port, REG_MASK) | 1u << line);
}

void vtvl_ipi_mask_set(unsigned port, uint32_t mask) {
  if (port <= 3) reg_put(port, REG_MASK, mask);
}

/* A refused port looks as if all its lines were disabled. */
uint32_t vtvl_ipi_mask_get(unsigned port) { return port <= 3 ? reg_get(port, REG_MASK) : 0xFFFFFFFFu; }

uint32_t vtvl_ipi_enable_bm(unsigned port, uint32_t bits) {
  if (port > 3) return 0xFFFFFFFFu;
  uint32_t mask = reg_get(port, REG_MASK) & ~bits;
  reg_put(port, REG_MASK, mask);
  /* Returns the new mask, not the one found. */
  return mask;
}

uint32_t vtvl_ipi_disable_bm(unsigned port, uint32_t bits) {
  if (port > 3) return 0xFFFFFFFFu;
  uint32_t mask = reg_get(port, REG_MASK) | bits;
  reg_put(port, REG_MASK, mask);
  return mask;
}

/* ---- link sub-interrupts --------------------------------------------------------------------- */

static unsigned words_for(unsigned count) { return (count + 31u) / 32u; }

void vtvl_ipi_sint_max_snd_set(unsigned port, unsigned count) {
  if (count > VTVL_IPI_SINT_MAX) {
    msg_error_printf(5, 128, "vtvl_ipi_sint_max_snd_set(): Interrupt number out of range");
    exit(1);
  }
  /* The port number is wrapped to 0 to 3, not refused: 5 sets the count of port 1. */
  vtvl_ipi_sint_sender[port & 3u].count = count;
  /* Rounds up to whole words: 32 gives 1 word, 33 gives 2, and 0 gives none. */
  vtvl_ipi_sint_sender[port & 3u].words = words_for(count);
}

void vtvl_ipi_sint_max_rcv_set(unsigned port, unsigned count) {
  if (count > VTVL_IPI_SINT_MAX) {
    msg_error_printf(5, 128, "vtvl_ipi_sint_max_rcv_set(): Interrupt number out of range");
    exit(1);
  }
  vtvl_ipi_sint_receiver[port & 3u].count = count;
  vtvl_ipi_sint_receiver[port & 3u].words = words_for(count);
}

void vtvl_ipi_sint_init(void) {
  for (unsigned p = 0; p < 4; ++p) {
    struct vtvl_ipi_sint_receiver_struct *r = &vtvl_ipi_sint_receiver[p];
    struct vtvl_ipi_sint_sender_struct *s = &vtvl_ipi_sint_sender[p];
    *r = (struct vtvl_ipi_sint_receiver_struct){.count = VTVL_IPI_SINT_MAX, .words = 16};
    /* Acknowledge and flag words are zeroed together with the local copies, so that no bit differs
       and nothing counts as under way. */
    for (unsigned w = 0; w < 16; ++w) vtvl_write32(p, SINT_CHANNEL, VTVL_IPI_ACK_WORD + w, 0);
    *s = (struct vtvl_ipi_sint_sender_struct){.count = VTVL_IPI_SINT_MAX, .words = 16};
    for (unsigned w = 0; w < 16; ++w) vtvl_write32(p, SINT_CHANNEL, VTVL_IPI_FLAG_WORD + w, 0);
    vtvl_ipi_configure(p, VTVL_IPI_SINT_LINE, 0);
    /* The word counts follow the counts, so that words beyond them are never looked at. */
    vtvl_ipi_sint_max_snd_set(p, 32);
    vtvl_ipi_sint_max_rcv_set(p, 32);
  }
  /* Set after the last port is ready, since it opens both sending and dispatch. */
  vtvl_ipi_sint_initialized = 1;
}

/* Returns 0 for a new interrupt, 1 if it merged with one not yet acknowledged, and -1 if refused.
   A bit is under way while its flag and acknowledge differ. From 0 and 0 the first send sets the
   flag to 1; a second send finds 1 against 0 and leaves it; after the acknowledge has become 1,
   the next send flips the flag back to 0. */
int vtvl_ipi_sint_interrupt(unsigned port, int number) {
  if (port > 3) return -1;
  struct vtvl_ipi_sint_sender_struct *s = &vtvl_ipi_sint_sender[port];
  if (number < 0 || (unsigned)number >= s->count) return -1;
  /* Number 37 is bit 5 of word 1. */
  unsigned w = (unsigned)number / 32u;
  uint32_t bit = 1u << ((unsigned)number % 32u), b = s->flags[w];
  uint32_t a = vtvl_read32(port, SINT_CHANNEL, VTVL_IPI_ACK_WORD + w);
  int merged = ((b ^ a) & bit) != 0;
  if (!merged) b ^= bit;
  vtvl_write32(port, SINT_CHANNEL, VTVL_IPI_FLAG_WORD + w, b);
  s->flags[w] = b;
  /* Triggered after the flag word is stored, so that the receiver finds the bit, and also for a
     merged send. */
  vtvl_ipi_interrupt(port, VTVL_IPI_SINT_LINE);
  return merged;
}

/* Bits of word w below the receive count. */
static uint32_t valid_bits(unsigned count, unsigned w) {
  /* For a count of 40, word 0 gives all bits, word 1 gives 0xFF and word 2 gives 0. The two early
     returns keep the shift between 1 and 31; a shift by 32 would be undefined. */
  if (count >= 32u * (w + 1)) return 0xFFFFFFFFu;
  if (count <= 32u * w) return 0;
  return (1u << (count - 32u * w)) - 1u;
}

/* Only the toggles that are new since the last acknowledge go into the snapshot: a
 * pending bit not decoded yet must not flip the acknowledge back. Toggles at or above the
 * receive count, in any of the 16 words, are acknowledged and counted, never delivered,
 * so that the sender is never left waiting on them. */
void vtvl_ipi_sint_acknowledge(unsigned port) {
  if (port > 3) return;
  struct vtvl_ipi_sint_receiver_struct *r = &vtvl_ipi_sint_receiver[port];
  /* Rewinds the search, so that new bits with low numbers are found by the next decode. */
  r->cursor = 0;
  for (unsigned w = 0; w < 16; ++w) {
    uint32_t f = vtvl_read32(port, SINT_CHANNEL, VTVL_IPI_FLAG_WORD + w);
    uint32_t fresh = f ^ r->snapshot[w];
    /* Words beyond the count are passed over when nothing flipped; words in use have their
       acknowledge written again even without a change. */
    if (!fresh && w >= r->words) continue;
    uint32_t valid = valid_bits(r->count, w);
    /* Noted before the acknowledge goes out: from then on the sender may flip the bit again. */
    r->pending[w] |= fresh & valid;
    r->dropped += (uint32_t)__builtin_popcount(fresh & ~valid);
    r->snapshot[w] ^= fresh;
    vtvl_write32(port, SINT_CHANNEL, VTVL_IPI_ACK_WORD + w, r->snapshot[w]);
  }
}

int vtvl_ipi_sint_decode(unsigned port) {
  if (port > 3) return -1;
  struct vtvl_ipi_sint_receiver_struct *r = &vtvl_ipi_sint_receiver[port];
  /* Delivers the lowest number first and goes on where the last call stopped. Call it until it
     returns -1; bits left below the cursor wait for the next acknowledge. */
  for (unsigned k = r->cursor; k < r->count; ++k) {
    uint32_t bit = 1u << (k % 32u);
    if (r->pending[k / 32u] & bit) {
      /* Cleared before the handler runs, so that the same interrupt is not delivered twice. */
      r->pending[k / 32u] &= ~bit;
      r->cursor = k + 1;
      return (int)k;
    }
  }
  return -1;
}

/* ---- handler tables ------------------------------------------------------------------------- */

void ipi_default_handler(int entry) { (void)entry; }

static void dispatch(unsigned port, int line) {
  vtvl_ipi_handler *table = *tables[port];
  /* An interrupt on a port without a table is dropped. */
  if (!table || line < 0 || line >= (int)LINES) return;
  if (line == (int)VTVL_IPI_SINT_LINE && vtvl_ipi_sint_initialized) {
    vtvl_ipi_sint_acknowledge(port);
    /* The handler is passed its table entry, 16 + k, and not the bare sub-interrupt number k. */
    for (int k; (k = vtvl_ipi_sint_decode(port)) >= 0;) table[LINES + (unsigned)k](LINES + (unsigned)k);
    return;
  }
  table[line](line);
}

/* The interrupt hands over a line but no port, so each port needs a function of its own. */
void vtvl_ipi_dispatcher_vl_0(int line) { dispatch(0, line); }
void vtvl_ipi_dispatcher_vl_1(int line) { dispatch(1, line); }
void vtvl_ipi_dispatcher_vl_2(int line) { dispatch(2, line); }
void vtvl_ipi_dispatcher_vl_3(int line) { dispatch(3, line); }

static void (*const dispatchers[4])(int) = {vtvl_ipi_dispatcher_vl_0, vtvl_ipi_dispatcher_vl_1,
                                            vtvl_ipi_dispatcher_vl_2, vtvl_ipi_dispatcher_vl_3};

static void out_of_range(void) {
  msg_error_printf(5, 128, "vtvl_ipi_install_handler(): Interrupt number out of range");
  exit(1);
}

vtvl_ipi_handler vtvl_ipi_install_handler(unsigned port, int entry, vtvl_ipi_handler handler) {
  if (port > 3 || entry < 0 || entry >= (int)VTVL_IPI_ENTRIES) out_of_range();
  if (entry < (int)LINES) {
    /* The line stays masked while its entry changes. */
    vtvl_ipi_disable(port, (unsigned)entry);
  } else {
    /* The receive count limits the entries: with the 32 set at initialisation, 47 is the highest. */
    if ((unsigned)entry - LINES >= vtvl_ipi_sint_receiver[port].count) out_of_range();
    if (vtvl_ipi_sint_initialized) vtvl_ipi_disable(port, VTVL_IPI_SINT_LINE);
  }
  if (!ipi_vl_init_flag[port]) {
    vtvl_ipi_handler *table = malloc(VTVL_IPI_ENTRIES * sizeof *table);
    if (!table) {
      msg_error_printf(5, 15, "vtvl_ipi_install_handler(): Memory allocation error.");
      exit(1);
    }
    /* Filled completely, so that dispatch can call any entry without testing for null. */
    for (unsigned i = 0; i < VTVL_IPI_ENTRIES; ++i) table[i] = ipi_default_handler;
    *tables[port] = table;
    ipi_vl_init_flag[port] = 1;
    unsigned irq = 13u + port;
    /* The table is in place before the interrupt is connected. Ports 0 to 3 use board interrupts
       13 to 16. */
    board_set_interrupt_vector(irq, (board_int_handler)dispatchers[port], 1);
    board_reset_interrupt_flag(irq);
    board_enable_hardware_int(irq);
  }
  vtvl_ipi_handler *table = *tables[port];
  vtvl_ipi_handler old = table[entry];
  /* Passing null removes a handler by putting the default one back. */
  table[entry] = handler ? handler : ipi_default_handler;
  if (entry >= (int)LINES && !vtvl_ipi_sint_initialized) return old;
  unsigned line = entry < (int)LINES ? (unsigned)entry : VTVL_IPI_SINT_LINE;
  /* Acknowledged first, so that a trigger from before the install does not fire as soon as the
     line opens. */
  vtvl_ipi_acknowledge(port, line);
  vtvl_ipi_enable(port, line);
  return old;
}

VTVL_BOARD_IPI_ENTRIES
