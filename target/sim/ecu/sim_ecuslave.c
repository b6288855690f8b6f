/* The slave's side of the master-slave protocol (sim_ecuslave.h). */
#include "sim_ecuslave.h"

#include <string.h>

#include "../abi/zpr_vt6421_abi.h"

/* The slave's mark in a semaphore cell; 0 there means the cell is free. */
#define SEM_SLAVE 2u

/* An address beyond the channel reads as 0, which the command loops below take for "nothing there
   yet". The acquire load pairs with release stores, so words written before an index or signature
   are visible once that one is seen. */
static uint32_t channel_read(void *ctx, uint32_t w) {
  volatile uint32_t *words = ctx;
  return w < VT6421_WORDS ? __atomic_load_n(&words[w], __ATOMIC_ACQUIRE) & 0xFFFFu : 0;
}

/* The link cell is refused here, so no protocol write through these accessors can change the link
   state. */
static void channel_write(void *ctx, uint32_t w, uint32_t v) {
  volatile uint32_t *words = ctx;
  if (w < VT6421_WORDS && w != VT6421_LINK_CELL) __atomic_store_n(&words[w], v & 0xFFFFu, __ATOMIC_RELEASE);
}

const sim_ecuslave_ops sim_ecuslave_channel_ops = {channel_read, channel_write};

static uint16_t rd(sim_ecuslave *s, uint32_t byte_offset) { return (uint16_t)s->ops.read(s->ctx, byte_offset / 2); }
static void wr(sim_ecuslave *s, uint32_t byte_offset, uint16_t v) { s->ops.write(s->ctx, byte_offset / 2, v); }

void sim_ecuslave_init(sim_ecuslave *s, const sim_ecuslave_ops *ops, void *ctx) {
  memset(s, 0, sizeof *s);
  s->ops = *ops;
  s->ctx = ctx;
}

/* Each block starts behind its area's signature of eight 16-bit words, hence 16 bytes. */
static const uint32_t slave_block = VTMSC_UNIT_SLAVE_AREA + 16u, master_block = VTMSC_UNIT_MASTER_AREA + 16u;

static int pattern_is(sim_ecuslave *s, uint32_t area, const uint16_t want[8]) {
  for (unsigned k = 0; k < 8; ++k)
    if (rd(s, area + 2 * k) != want[k]) return 0;
  return 1;
}

/* Slave block and feature list first, the signature last: what the master sees with the
 * signature is complete. A feature count beyond the memory is left unwritten behind it. */
static void show(sim_ecuslave *s) {
  uint16_t block[VTMSC_SLAVE_BLOCK_WORDS] = {0};
  memcpy(block, s->version, sizeof s->version);
  block[12] = 1; /* firmware 1.0 */
  for (unsigned k = 0; k < VTMSC_SLAVE_BLOCK_WORDS; ++k) wr(s, slave_block + 2 * k, block[k]);
  const uint32_t f = VTMSC_UNIT_FEATURES;
  if (s->feature_count) {
    /* Three words of the area go to the leading 1, the count and the end mark; the rest are room
       for values. With n equal to room the end mark lands on the last word before the master area. */
    const uint32_t n = s->feature_count, room = (VTMSC_UNIT_MASTER_AREA - f) / 2 - 3;
    wr(s, f + 2, (uint16_t)n);
    for (uint32_t k = 0; k < n && k < room; ++k) wr(s, f + 4 + 2 * k, (uint16_t)(0xF000u + k));
    if (n <= room) wr(s, f + 4 + 2 * n, VTMSC_LIST_END);
    wr(s, f, 1);
  } else {
    wr(s, f, VTMSC_LIST_END);
  }
  uint16_t sig[8];
  vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, sig);
  for (unsigned k = 0; k < 8; ++k) wr(s, VTMSC_UNIT_SLAVE_AREA + 2 * k, sig[k]);
}

/* Called once the master's signature is seen. 32-bit byte offsets arrive as two words, low word
   first. */
static void take_master_block(sim_ecuslave *s) {
  for (unsigned k = 0; k < VTMSC_MASTER_BLOCK_WORDS; ++k) s->master_block[k] = rd(s, master_block + 2 * k);
  const uint16_t *b = s->master_block;
  s->init_cursor = b[13] | (uint32_t)b[14] << 16;
  s->init_result_cell = b[15] | (uint32_t)b[16] << 16;
  s->cmd_slots = b[17];
  s->err_slots = b[18];
  if (!s->follow) return;
  for (unsigned t = 0; t < 2; ++t) {
    const uint16_t *m = &b[6 * t], *own = s->version[t];
    /* The first word decides and the second breaks a tie: own 2.1 against 1.9 gives way, own 1.3
       against 1.4 stays. All six words are then replaced, in the state and in the block already
       shown. */
    if (own[0] > m[0] || (own[0] == m[0] && own[1] > m[1])) {
      memcpy(s->version[t], m, 6 * sizeof *m);
      for (unsigned k = 0; k < 6; ++k) wr(s, slave_block + 2 * (6 * t + k), m[k]);
    }
  }
}

/* A zero command means the master has not written it yet: the cursor stays, and the next pass
   resumes there. */
static void init_commands(sim_ecuslave *s) {
  for (;;) {
    const uint16_t command = rd(s, s->init_cursor);
    if (command == 0) return;
    if (command == VTMSC_LIST_END) {
      /* Any verdict, a refusal included, ends the list and moves the unit to its run state. */
      wr(s, s->init_result_cell, s->init_result ? s->init_result : VTMSC_LIST_END);
      s->state = SIM_ECUSLAVE_RUN;
      return;
    }
    const uint16_t count = rd(s, s->init_cursor + 2);
    if (s->init_commands < SIM_ECUSLAVE_LOG) s->init_command[s->init_commands] = command;
    s->init_commands++;
    /* Steps over command word, count word and parameters: a count of 3 moves the cursor 10 bytes. */
    s->init_cursor += 2u * (count + 2u);
  }
}

/* The master-to-slave command ring from byte 0; the slave's read index cell behind both
 * rings of each kind. */
static void run(sim_ecuslave *s) {
  if (!s->cmd_slots || s->hold_commands) return;
  /* Two rings of each kind, two bytes a slot: 16 command and 8 error slots put the cell at byte
     96. */
  const uint32_t cell = 4u * s->cmd_slots + 4u * s->err_slots;
  for (;;) {
    const uint16_t word = rd(s, 2u * s->cmd_read);
    if (!word) return;
    if (s->commands < SIM_ECUSLAVE_LOG) s->command[s->commands] = word;
    s->commands++;
    /* The mask wraps the index, so the slot count must be a power of two: with 16 slots, 15 is
       followed by 0. */
    s->cmd_read = (uint16_t)((s->cmd_read + 1u) & (s->cmd_slots - 1u));
    wr(s, cell, s->cmd_read);
    if (s->one_command) return;
  }
}

void sim_ecuslave_serve(sim_ecuslave *s) {
  uint16_t master_sig[8], slave_sig[8], answer[8], zero[8] = {0}, failed[8];
  vtmsc_signature_words(VTMSC_UNIT_MASTER_SIGNATURE, master_sig);
  vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, slave_sig);
  for (unsigned k = 0; k < 8; ++k) {
    answer[k] = (uint16_t)~slave_sig[k];
    failed[k] = 0xFFFF;
  }
  /* Repeats while the state changes, so one pass can take several steps if the master's words are
     already there; -1 matches no state and forces a first round. */
  for (int before = -1; before != s->state;) {
    before = s->state;
    switch (s->state) {
      case SIM_ECUSLAVE_START:
        if (s->silent) return;
        show(s);
        s->state = SIM_ECUSLAVE_SHOWN;
        break;
      case SIM_ECUSLAVE_SHOWN:
        if (pattern_is(s, VTMSC_UNIT_SLAVE_AREA, answer)) s->state = SIM_ECUSLAVE_ANSWERED;
        break;
      case SIM_ECUSLAVE_ANSWERED:
        if (pattern_is(s, VTMSC_UNIT_MASTER_AREA, master_sig)) {
          take_master_block(s);
          s->state = SIM_ECUSLAVE_NEGOTIATED;
        }
        break;
      case SIM_ECUSLAVE_NEGOTIATED:
        if (pattern_is(s, VTMSC_UNIT_MASTER_AREA, failed)) {
          s->state = SIM_ECUSLAVE_FAILED;
        } else if (pattern_is(s, VTMSC_UNIT_MASTER_AREA, zero)) {
          /* The master has cleared its signature; the slave clears its own in return, before it
             reads any initialisation command. */
          for (unsigned k = 0; k < 8; ++k) wr(s, VTMSC_UNIT_SLAVE_AREA + 2 * k, 0);
          s->state = SIM_ECUSLAVE_INIT;
        }
        break;
      case SIM_ECUSLAVE_INIT: init_commands(s); break;
      case SIM_ECUSLAVE_RUN: run(s); break;
      default: break;
    }
  }
}

/* ---- parameter sets and FIFOs ------------------------------------------------------------ */

static int semaphore_take(sim_ecuslave *s, uint32_t at) {
  if (rd(s, at) != 0) return 0;
  wr(s, at, SEM_SLAVE);
  return rd(s, at) == SEM_SLAVE;
}

/* The low byte selects queueing, so 0x102 and 0x202 both count. */
static int queued(const sim_ecuslave_set *p) { return (p->type & 0xFFu) == 2u; }

int sim_ecuslave_set_read(sim_ecuslave *s, sim_ecuslave_set *p, uint16_t *words, uint16_t *number) {
  const uint16_t w = rd(s, p->writer_cell), r = p->counter, mask = p->sets - 1u;
  if (w == r) return 0;
  uint16_t n = w;
  /* Counters run freely over 16 bits, and the casts keep differences right across the wrap. With 4
     sets, r = 3 and w = 10, sets 4 to 6 are overwritten, so reading goes on at 7; with w = 6 it
     takes 4. */
  if (queued(p)) n = (uint16_t)(w - r) > p->sets ? (uint16_t)(w - p->sets + 1u) : (uint16_t)(r + 1u);
  const uint16_t index = n & mask;
  uint32_t sem = 0;
  if (p->type == 0x202) {
    sem = p->semaphores + 2u * index;
    /* The counter has not moved yet, so a later call tries again. */
    if (!semaphore_take(s, sem)) return 0;
  }
  /* Index plus one, since 0 means no set is being read. It is set before the copy so that a writer
     can keep off this set. */
  wr(s, p->marker_cell, (uint16_t)(index + 1u));
  const uint32_t at = p->first + 2u * index * p->words;
  for (uint32_t k = 0; k < p->words; ++k) words[k] = rd(s, at + 2 * k);
  wr(s, p->marker_cell, 0);
  wr(s, p->reader_cell, n);
  p->counter = n;
  if (sem) wr(s, sem, 0);
  *number = n;
  return 1;
}

/* The mirror of the read: the marker and reader cells now belong to the other side, and the
   counter is the last set written. */
int sim_ecuslave_set_write(sim_ecuslave *s, sim_ecuslave_set *p, const uint16_t *words) {
  const uint16_t mask = p->sets - 1u, marker = rd(s, p->marker_cell);
  uint16_t n = (uint16_t)(p->counter + 1u);
  if (queued(p)) {
    if (marker == (n & mask) + 1u) return 0;
    /* With 4 sets and the reader at 5, set 9 still fits and set 10 is refused, as it would
       overwrite the unread 6. */
    if ((uint16_t)(n - rd(s, p->reader_cell)) > p->sets && p->type == 0x102) return 0;
  } else if (marker == (n & mask) + 1u) {
    /* The reader holds the next set, so a newest-value writer skips its number and uses the one
       after. */
    n++;
  }
  const uint32_t at = p->first + 2u * (n & mask) * p->words;
  for (uint32_t k = 0; k < p->words; ++k) wr(s, at + 2 * k, words[k]);
  /* Published after the words, so a reader that sees the new number finds the set complete. */
  wr(s, p->writer_cell, n);
  p->counter = n;
  return 1;
}

uint32_t sim_ecuslave_fifo_take(sim_ecuslave *s, sim_ecuslave_fifo *f, uint16_t *out, uint32_t max) {
  if (!semaphore_take(s, f->semaphore_cell)) return 0;
  const uint16_t mask = f->size - 1u, w = rd(s, f->write_cell);
  uint16_t r = rd(s, f->read_cell); /* the master moves it when it drops the oldest words */
  uint32_t n = 0;
  /* Both indices name the last word handled, so the step comes before the read and equal indices
     mean empty. With size 8, r = 7 and w = 2, slots 0, 1 and 2 are taken. */
  while (r != w && n < max) {
    r = (uint16_t)((r + 1u) & mask);
    out[n++] = rd(s, f->ring + 2u * r);
  }
  wr(s, f->read_cell, r);
  f->index = r;
  wr(s, f->semaphore_cell, 0);
  return n;
}

uint32_t sim_ecuslave_fifo_put(sim_ecuslave *s, sim_ecuslave_fifo *f, const uint16_t *words, uint32_t n) {
  const uint16_t mask = f->size - 1u, r = rd(s, f->read_cell);
  uint16_t w = f->index;
  uint32_t k = 0;
  /* One slot stays unused to tell full from empty: with size 8, equal indices leave room for 7
     words, and r = 2 with w = 1 leaves none. */
  for (; k < n && ((r - w - 1u) & mask) != 0; ++k) {
    w = (uint16_t)((w + 1u) & mask);
    wr(s, f->ring + 2u * w, words[k]);
  }
  f->index = w;
  /* One index write after the loop hands over all the words together. */
  wr(s, f->write_cell, w);
  return k;
}
