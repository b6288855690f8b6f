/* The slave side of the master/slave channels (see sim_mslave.h). Commands are taken in
 * ring order; one whose answer does not fit the data ring waits there until the master
 * frees space, so the command ring fills behind it as it would on the board. */
#include "sim_mslave.h"

#include <string.h>

/* Plays the slave on a word memory reached only through the read and write callbacks.
   sim_mslave_serve does the work per channel: it sends a due registration answer, continues
   running streams, then takes commands, whose replies go to the data ring as records. Afterwards
   it loops the FIFOs back. The slave's own ring positions live in the struct and are published to
   cells, while the master's are read afresh. sim_mslave_init must come first, then
   sim_mslave_fifos if there are FIFOs; ring lengths must be powers of two, because positions wrap
   by masking. */
#define FLAG 0x8000u
#define CMD_REGISTER 2u
#define STATE_ACK 12u
#define STATE_NO_MEMORY 10u
#define STATE_13 13u
#define MAX_RECORD 4096u

static uint32_t rd(sim_mslave *s, uint32_t a) { return s->ops.read(s->ctx, a); }
static void wr(sim_mslave *s, uint32_t a, uint32_t v) { s->ops.write(s->ctx, a, v); }

/* The address functions share one layout: command rings, data rings, then three groups of cells,
   one cell per channel in each. With base 0, stride 1, 7 channels and 512 words per ring, data
   ring 0 starts at 3584, the data read cells at 7168, the command read cells at 7175 and the state
   cells at 7182. */
uint32_t sim_mslave_cmd_ring(const sim_mslave *s, uint32_t i) { return s->base + s->stride * s->ring_len * i; }
uint32_t sim_mslave_data_ring(const sim_mslave *s, uint32_t i) {
  return s->base + s->stride * s->ring_len * (s->channels + i);
}
uint32_t sim_mslave_data_read_cell(const sim_mslave *s, uint32_t i) {
  return s->base + s->stride * (2 * s->ring_len * s->channels + i);
}
uint32_t sim_mslave_cmd_read_cell(const sim_mslave *s, uint32_t i) {
  return s->base + s->stride * ((2 * s->ring_len + 1) * s->channels + i);
}
uint32_t sim_mslave_state_cell(const sim_mslave *s, uint32_t i) {
  return s->base + s->stride * ((2 * s->ring_len + 2) * s->channels + i);
}
/* Cells of the pairs are interleaved behind the rings. As fifo_serve uses them, k = 0 is the
   master's send position, 1 its receive position, 2 and 3 the slave's receive and send positions,
   4 the error word and 6 the semaphore. With base 7296, 2 pairs and 128 words, cell 0 of pair 1 is
   7296 + 1 + 2 * 256 = 7809. */
static uint32_t fifo_cell(const sim_mslave *s, uint32_t i, uint32_t k) {
  return s->fifo_base + i + s->fifos * (2 * s->fifo_len + k);
}

/* Tells whether the word at a is one the slave side writes. The data rings lie back to back, so
   one range covers them; ring index s->channels gives its end. */
int sim_mslave_writes(const sim_mslave *s, uint32_t a) {
  for (uint32_t i = 0; i < s->channels; ++i)
    if (a == sim_mslave_cmd_read_cell(s, i) || a == sim_mslave_state_cell(s, i))
      return 1;
  uint32_t data0 = sim_mslave_data_ring(s, 0), data_end = sim_mslave_data_ring(s, s->channels);
  if (a >= data0 && a < data_end) return 1;
  for (uint32_t i = 0; i < s->fifos; ++i) {
    uint32_t rx = s->fifo_base + s->fifo_len * (s->fifos + i);
    if (a >= rx && a < rx + s->fifo_len) return 1;
    for (uint32_t k = 2; k <= 6; ++k)
      if (k != 5 && a == fifo_cell(s, i, k)) return 1;
  }
  return 0;
}

/* A small integer hash: record contents a reader can check without a copy. */
uint32_t sim_mslave_stream_word(uint32_t seed, uint32_t record, uint32_t k) {
  uint32_t x = seed * 0x9E3779B1u ^ record * 0x85EBCA77u ^ k * 0xC2B2AE3Du;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x | 1u; /* never 0, so a torn word shows */
}

/* A length from 1 to max that depends only on seed and record, so the reader can work it out too.
   A max of 0 gives 1. */
uint32_t sim_mslave_stream_len(uint32_t seed, uint32_t record, uint32_t max) {
  return max ? 1 + sim_mslave_stream_word(seed, record, 0) % max : 1;
}

/* Clears the whole struct, so the hook, the script and the FIFO setup have to be put in after this
   call. A stride or divider of 0 counts as 1. */
void sim_mslave_init(sim_mslave *s, const sim_mslave_ops *ops, void *ctx, uint32_t base, uint32_t channels,
                     uint32_t ring_len, uint32_t stride, uint32_t divider) {
  memset(s, 0, sizeof *s);
  s->ops = *ops;
  s->ctx = ctx;
  s->base = base;
  s->channels = channels > SIM_MSLAVE_CHANNELS ? SIM_MSLAVE_CHANNELS : channels;
  s->ring_len = ring_len;
  s->stride = stride ? stride : 1;
  s->divider = divider ? divider : 1;
}

void sim_mslave_fifos(sim_mslave *s, uint32_t base, uint32_t count, uint32_t ring_len) {
  s->fifo_base = base;
  s->fifos = count > SIM_MSLAVE_CHANNELS ? SIM_MSLAVE_CHANNELS : count;
  s->fifo_len = ring_len;
}

/* Forgets the registered entries and sets the ring positions to 0, in the struct and in the cells
   that publish them. The script and the counts of commands and records carry on. */
void sim_mslave_reset(sim_mslave *s) {
  sim_mslave_script keep = s->script;
  memset(s->ch, 0, sizeof s->ch);
  memset(s->fifo_rx_write, 0, sizeof s->fifo_rx_write);
  memset(s->fifo_tx_read, 0, sizeof s->fifo_tx_read);
  s->script = keep;
  for (uint32_t i = 0; i < s->channels; ++i) wr(s, sim_mslave_cmd_read_cell(s, i), 0);
  for (uint32_t i = 0; i < s->fifos; ++i) {
    wr(s, fifo_cell(s, i, 2), 0);
    wr(s, fifo_cell(s, i, 3), 0);
  }
}

/* ---- data ring -------------------------------------------------------------------------- */

static uint32_t data_free(sim_mslave *s, uint32_t i) {
  uint32_t r = rd(s, sim_mslave_data_read_cell(s, i));
  /* One word always stays unused, so that equal positions mean empty, not full. With 512 words,
     read at 10 and write at 500, this gives 511 & (10 - 500 - 1) = 21; the unsigned wrap is
     intended. */
  return (s->ring_len - 1) & (r - s->ch[i].data_write - 1);
}

/* Payload (with a length word for variable records), end mark, then the header at the
 * old end mark. 0 when it does not fit now. */
int sim_mslave_put_record(sim_mslave *s, uint32_t i, uint32_t entry, int var, uint32_t n, const uint32_t *words) {
  struct sim_mslave_channel *c = &s->ch[i];
  uint32_t payload = n + (var ? 1u : 0u);
  if (payload + 2 > data_free(s, i)) return 0;
  const uint32_t ring = sim_mslave_data_ring(s, i), mask = s->ring_len - 1, at = c->data_write;
  uint32_t w = at;
  if (var) wr(s, ring + s->stride * (w = (w + 1) & mask), n);
  for (uint32_t k = 0; k < n; ++k) wr(s, ring + s->stride * (w = (w + 1) & mask), words[k]);
  w = (w + 1) & mask;
  wr(s, ring + s->stride * w, 0);
  /* Only the slave's own copy moves here; the master learns of the record from the header, which
     replaces the 0 at the old end mark. Written any earlier, it would expose an unfinished record.
     Example with 512 words: at = 510 and a variable record of 2 words put the length at 511, the
     data at 0 and 1, the new end mark at 2, and last the header at 510. */
  c->data_write = w;
  uint32_t header = entry;
  if (s->script.bad_header) {
    header = s->script.bad_header;
    s->script.bad_header = 0;
  }
  wr(s, ring + s->stride * at, header);
  s->records++;
  return 1;
}

/* The next record of an entry: number, then generator words. */
static int put_generated(sim_mslave *s, uint32_t i, uint32_t number) {
  struct sim_mslave_entry *e = &s->ch[i].entry[number];
  uint32_t words[MAX_RECORD];
  int var = e->function == SIM_MSLAVE_FN_ECHO;
  uint32_t n = var ? sim_mslave_stream_len(e->stream_seed, e->calls, e->len) : e->len;
  if (n > MAX_RECORD) n = MAX_RECORD;
  /* The first word is the record's number, from which a reader that knows the seed can compute the
     others. */
  if (n) words[0] = e->calls;
  for (uint32_t k = 1; k < n; ++k) words[k] = sim_mslave_stream_word(e->stream_seed, e->calls, k);
  /* calls advances only once the record is in the ring, so a later retry builds the same record
     again. */
  if (!sim_mslave_put_record(s, i, number, var, n, words)) return 0;
  e->calls++;
  return 1;
}

/* Words sent to an entry, back in the entry's form (a variable record may be made longer
 * by the script). */
static int put_echo(sim_mslave *s, uint32_t i, uint32_t number, uint32_t n, const uint32_t *sent) {
  struct sim_mslave_entry *e = &s->ch[i].entry[number];
  uint32_t words[MAX_RECORD] = {0};
  int var = e->function == SIM_MSLAVE_FN_ECHO;
  uint32_t len = var ? n + s->script.oversize : e->len;
  if (len > MAX_RECORD) len = MAX_RECORD;
  for (uint32_t k = 0; k < n && k < len; ++k) words[k] = sent[k];
  /* A fixed entry keeps its length: surplus words are dropped and missing ones filled. Two words
     sent to an entry of length 4 come back followed by 0xA5A50002 and 0xA5A50003. */
  for (uint32_t k = n; k < len; ++k) words[k] = 0xA5A50000u | k;
  if (!sim_mslave_put_record(s, i, number, var, len, words)) return 0;
  /* Cleared only after the record went out, so a command that has to wait still gets its longer
     answer on the retry. */
  if (var) s->script.oversize = 0;
  e->calls++;
  return 1;
}

/* ---- command ring ----------------------------------------------------------------------- */

static uint32_t cmd_word(sim_mslave *s, uint32_t i, uint32_t pos) {
  return rd(s, sim_mslave_cmd_ring(s, i) + s->stride * (pos & (s->ring_len - 1)));
}

uint32_t sim_mslave_command_word(sim_mslave *s, uint32_t channel, uint32_t pos) { return cmd_word(s, channel, pos); }

/* Publishing the new read position gives the words back to the master, so this comes after the
   command's words have been read. With 512 words, next = 514 becomes 2, and a divider of 2 puts 4
   into the cell. */
static void take(sim_mslave *s, uint32_t i, uint32_t next) {
  struct sim_mslave_channel *c = &s->ch[i];
  c->cmd_read = next & (s->ring_len - 1);
  wr(s, sim_mslave_cmd_read_cell(s, i), c->cmd_read * s->divider);
  s->commands++;
}

/* The block is header, entry number, function, parameter count n, then n parameters, hence the
   step of 4 + n at the end. An entry number out of range is answered with STATE_NO_MEMORY even
   when the script sets another state. A scripted state of 0xFFFFFFFF leaves the registration
   unanswered. */
static void registration(sim_mslave *s, uint32_t i, uint32_t r, double now) {
  struct sim_mslave_channel *c = &s->ch[i];
  uint32_t number = cmd_word(s, i, r + 1), function = cmd_word(s, i, r + 2), n = cmd_word(s, i, r + 3);
  uint32_t state = s->script.ack_state ? s->script.ack_state : STATE_ACK;
  if (number == 0 || number >= SIM_MSLAVE_ENTRIES) {
    state = STATE_NO_MEMORY;
  } else {
    struct sim_mslave_entry *e = &c->entry[number];
    memset(e, 0, sizeof *e);
    e->function = function;
    /* Until a stream command brings its own seed, the entry's number serves as one. */
    e->stream_seed = number;
    if (function == SIM_MSLAVE_FN_COUNTER) e->len = n > 0 ? cmd_word(s, i, r + 4) : 1;
    if (function == SIM_MSLAVE_FN_ECHO) {
      e->send = n > 0 ? cmd_word(s, i, r + 4) : 0;
      e->len = n > 1 ? cmd_word(s, i, r + 5) : 0;
    }
  }
  if (state != 0xFFFFFFFFu) {
    c->ack_pending = state;
    c->ack_due = now + s->script.ack_after_s;
  }
  take(s, i, r + 4 + n);
}

/* One command at the read position; 0 when there is none or it has to wait. */
static int command(sim_mslave *s, uint32_t i, double now) {
  struct sim_mslave_channel *c = &s->ch[i];
  const uint32_t r = c->cmd_read;
  uint32_t h = cmd_word(s, i, r);
  if (!h) return 0;
  uint32_t words[MAX_RECORD];
  /* Commands offered to the hook for handling: flagged ones other than a registration, and entries
     registered with a function this code does not generate itself. A result of 0 or more is the
     number of words used after the header; a negative one leaves the command to the code below. */
  const int own = (h & FLAG) ? (h & ~FLAG) != CMD_REGISTER
                             : h < SIM_MSLAVE_ENTRIES && c->entry[h].function != SIM_MSLAVE_FN_COUNTER &&
                                   c->entry[h].function != SIM_MSLAVE_FN_ECHO && c->entry[h].function != 0;
  if (s->command_hook && own) {
    int taken = s->command_hook(s->hook_ctx, s, i, h, r + 1, now);
    if (taken >= 0) {
      take(s, i, r + 1 + (uint32_t)taken);
      return 1;
    }
  }
  if (!(h & FLAG)) {
    if (h >= SIM_MSLAVE_ENTRIES || !c->entry[h].function) {
      wr(s, sim_mslave_state_cell(s, i), STATE_13);
      take(s, i, r + 1);
      return 1;
    }
    struct sim_mslave_entry *e = &c->entry[h];
    if (e->function == SIM_MSLAVE_FN_ECHO) {
      uint32_t n = e->send;
      for (uint32_t k = 0; k < n && k < MAX_RECORD; ++k) words[k] = cmd_word(s, i, r + 1 + k);
      /* Returning before take leaves the read position in place, so the same command is read again
         at the next serve. The commands behind it wait too, which keeps their order. */
      if (!put_echo(s, i, h, n, words)) return 0;
      take(s, i, r + 1 + n);
      return 1;
    }
    if (!put_generated(s, i, h)) return 0;
    take(s, i, r + 1);
    return 1;
  }
  switch (h & ~FLAG) {
    case CMD_REGISTER:
      /* The firmware sees the block first; the stand-in keeps the entry and answers. */
      if (s->command_hook) (void)s->command_hook(s->hook_ctx, s, i, h, r + 1, now);
      registration(s, i, r, now);
      return 1;
    case SIM_MSLAVE_CMD_ECHO: {
      /* n counts the words after it, the entry number included. With n = 3 the number is at r + 2,
         the data at r + 3 and r + 4, and the next command at r + 5. */
      uint32_t n = cmd_word(s, i, r + 1);
      uint32_t number = n ? cmd_word(s, i, r + 2) : 0;
      if (n == 0 || number >= SIM_MSLAVE_ENTRIES || !c->entry[number].function) {
        wr(s, sim_mslave_state_cell(s, i), STATE_13);
        take(s, i, r + 2 + n);
        return 1;
      }
      for (uint32_t k = 1; k < n && k <= MAX_RECORD; ++k) words[k - 1] = cmd_word(s, i, r + 2 + k);
      if (!put_echo(s, i, number, n - 1, words)) return 0;
      take(s, i, r + 2 + n);
      return 1;
    }
    case SIM_MSLAVE_CMD_STREAM: {
      uint32_t number = cmd_word(s, i, r + 1), count = cmd_word(s, i, r + 2), seed = cmd_word(s, i, r + 3);
      if (number < SIM_MSLAVE_ENTRIES && c->entry[number].function) {
        struct sim_mslave_entry *e = &c->entry[number];
        /* Only noted here; the records start with the next sim_mslave_serve, which runs streams
           before commands. calls is left alone, so record numbers continue from the earlier ones. */
        e->stream_left = count;
        e->stream_seed = seed;
      } else {
        wr(s, sim_mslave_state_cell(s, i), STATE_13);
      }
      take(s, i, r + 4);
      return 1;
    }
    default:
      wr(s, sim_mslave_state_cell(s, i), STATE_13);
      /* The length of an unknown command cannot be told, so only its header word is skipped. */
      take(s, i, r + 1);
      return 1;
  }
}

/* ---- FIFOs ------------------------------------------------------------------------------- */

/* Values the master sent come back on the receive ring, as far as it has room. */
static void fifo_serve(sim_mslave *s, uint32_t i) {
  const uint32_t n = s->fifo_len, mask = n - 1, d = s->divider;
  const uint32_t tx = s->fifo_base + n * i, rx = s->fifo_base + n * (s->fifos + i);
  uint32_t txw = rd(s, fifo_cell(s, i, 0)) & mask, rxr = rd(s, fifo_cell(s, i, 1)) & mask;
  uint32_t r = s->fifo_tx_read[i], w = s->fifo_rx_write[i];
  /* Positions name the last word used, so both step forward before the copy. The loop ends when
     the send ring is empty or when the next receive word would reach the master's read position. */
  while (r != txw && ((rxr - w - 1) & mask) != 0) {
    r = (r + 1) & mask;
    w = (w + 1) & mask;
    wr(s, rx + w, rd(s, tx + r) & 0xFFFFu);
  }
  /* The positions are published after the copied values, so the master does not see a position
     ahead of its data. Unchanged ones are not written again. */
  if (w != s->fifo_rx_write[i]) wr(s, fifo_cell(s, i, 2), w * d);
  if (r != s->fifo_tx_read[i]) wr(s, fifo_cell(s, i, 3), r * d);
  s->fifo_rx_write[i] = w;
  s->fifo_tx_read[i] = r;
  uint32_t sem = rd(s, fifo_cell(s, i, 6));
  /* The value 2 marks the semaphore as held by the slave. It is taken only when free and released
     only when it holds 2; other values are left alone. */
  if (s->script.hold_semaphore && sem == 0) wr(s, fifo_cell(s, i, 6), 2);
  if (!s->script.hold_semaphore && sem == 2) wr(s, fifo_cell(s, i, 6), 0);
  if (i == 0 && rd(s, fifo_cell(s, 0, 4)) != s->script.fifo_error) wr(s, fifo_cell(s, 0, 4), s->script.fifo_error);
}

static void answer(sim_mslave *s, uint32_t i, double now) {
  struct sim_mslave_channel *c = &s->ch[i];
  /* A pending state of 0 means there is nothing to answer. ack_due is on the same clock as now,
     the board's time in seconds. */
  if (c->ack_pending && now >= c->ack_due) {
    wr(s, sim_mslave_state_cell(s, i), c->ack_pending);
    c->ack_pending = 0;
  }
}

void sim_mslave_serve(sim_mslave *s, double now) {
  for (uint32_t i = 0; i < s->channels; ++i) {
    struct sim_mslave_channel *c = &s->ch[i];
    answer(s, i, now);
    for (uint32_t number = 1; number < SIM_MSLAVE_ENTRIES; ++number) {
      struct sim_mslave_entry *e = &c->entry[number];
      while (e->stream_left && put_generated(s, i, number)) e->stream_left--;
    }
    /* Ends at an empty position or a command that must wait for room; the limit of 4096 keeps one
       channel from holding up the call for good. */
    for (int k = 0; k < 4096 && command(s, i, now); ++k) {}
    /* A second time, so that a registration just taken with no scripted delay is answered within
       the same call. */
    answer(s, i, now);
  }
  for (uint32_t i = 0; i < s->fifos; ++i) fifo_serve(s, i);
}
