/* An attached Rendix unit's firmware (sim_rendix.h). */
#include "sim_rendix.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "../abi/zpr_vt6421_abi.h"

/* Words of the channel's memory the unit watches or writes (word addresses). */
enum {
  /* Word addresses, as the accessors take them; offsets the board sends and the VTMSC_ area
     constants are in bytes and are halved before use. */
  W_COMMAND = 0x3F80,
  W_STATUS = 0x3F81,
  W_BLOCK = 0x3F82,
  W_BLOCK_ACK = 0x3F83,
  W_BURN_VERSION = 0x3F85,
  W_ADDR_HIGH = 0x3F88,
  W_ADDR_LOW = 0x3F89,
  W_LEN_HIGH = 0x3F8A,
  W_LEN_LOW = 0x3F8B,
  W_BFW_ERROR = 0x3F8C,
  W_RUN_FLAG = 0x3FC1,
  W_PENDING = 0x3FC2,
  W_PRESENCE = 0x3FF6,
  W_MASTER_PRESENCE = 0x3FF7,
  W_CONTROL = 0x3FFC,
};
#define PRESENT 0x1606u
#define BFW_BLOCK_WORD 0x3800u

/* Goes through the accessors kept in the slave, so the slave must be initialised before any cell
   is read. */
static uint16_t rd(sim_rendix *r, uint32_t word) { return (uint16_t)r->slave.ops.read(r->slave.ctx, word); }
static void wr(sim_rendix *r, uint32_t word, uint16_t v) { r->slave.ops.write(r->slave.ctx, word, v); }

/* Builds records of {identifier, word count, values} and returns the words written, at most max; a
   small max can cut a record in the middle. A clock of 40000000 (0x02625A00) goes in as 0x0262,
   0x5A00. The end mark is not included; show() adds it. */
uint32_t sim_rendix_standard_info(uint16_t *out, uint32_t max, uint16_t topology, uint32_t clock_hz) {
  uint16_t list[] = {0x1501,
                     1,
                     topology,
                     0x1502,
                     1,
                     1,
                     0x1506,
                     1,
                     0x0102,
                     0x150E,
                     1,
                     5,
                     0x150F,
                     1,
                     1,
                     0x1511,
                     2,
                     (uint16_t)(clock_hz >> 16),
                     (uint16_t)clock_hz,
                     0x1508,
                     0};
  uint32_t n = sizeof list / sizeof list[0];
  if (!clock_hz) { /* the clock record left out */
    /* The clock record is words 15 to 18 of 21; the two words behind it move down over it, which
       leaves 17. */
    memmove(&list[15], &list[19], 2 * sizeof list[0]);
    n -= 4;
  }
  if (n > max) n = max;
  memcpy(out, list, n * sizeof *out);
  return n;
}

static void reset_slave(sim_rendix *r) {
  /* Copied out first, because both are handed back to the initialisation of the very structure
     that holds them. */
  const sim_ecuslave_ops ops = r->slave.ops;
  void *ctx = r->slave.ctx;
  sim_ecuslave_init(&r->slave, &ops, ctx);
  r->slave.silent = 1; /* the unit shows itself, with its own list */
  r->slave.hold_commands = 1;
  r->slave.init_result = r->desc.verdict;
  /* Makes the next list start again from the master block's cursor. */
  r->init_taken = 0;
  /* A set with sets == 0 is unassigned and its commands go unanswered until the board assigns it
     again. The logs, counts and alive counters are not cleared here and run on over a restart. */
  memset(&r->load_read, 0, sizeof r->load_read);
  memset(&r->load_write, 0, sizeof r->load_write);
  memset(&r->pd_ack, 0, sizeof r->pd_ack);
  memset(&r->master_timeout, 0, sizeof r->master_timeout);
  memset(r->alive, 0, sizeof r->alive);
  r->diag_sets = 0;
}

void sim_rendix_init(sim_rendix *r, const sim_ecuslave_ops *ops, void *ctx, const sim_rendix_desc *d) {
  memset(r, 0, sizeof *r);
  r->desc = *d;
  if (!r->desc.protocol[0] && !r->desc.protocol[1]) {
    r->desc.protocol[0] = 1;
    r->desc.protocol[1] = 11;
  }
  if (!r->desc.info_words)
    r->desc.info_words = sim_rendix_standard_info(r->desc.info, SIM_RENDIX_INFO_WORDS, d->topology, d->clock_hz);
  /* reset_slave() takes the accessors back out of the slave, so they have to be put there first. */
  sim_ecuslave_init(&r->slave, ops, ctx);
  reset_slave(r);
  r->running = 1;
}

/* Slave block, information list, pending error, then the signature. */
static void show(sim_rendix *r) {
  uint16_t block[VTMSC_SLAVE_BLOCK_WORDS] = {r->desc.protocol[0], r->desc.protocol[1], 0, 15, 0, 0};
  const uint16_t appl[6] = {2, 3, 0, 15, 0, 0}, custom[6] = {r->desc.custom_major, 1, 0, 15, 0, 0};
  /* Words 12 to 17 describe the application and 18 to 23 the custom firmware, in the same form as
     the first six words. */
  memcpy(&block[12], appl, sizeof appl);
  memcpy(&block[18], custom, sizeof custom);
  block[31] = r->desc.project;
  for (unsigned k = 0; k < VTMSC_SLAVE_BLOCK_WORDS; ++k) wr(r, (VTMSC_UNIT_SLAVE_AREA + 16) / 2 + k, block[k]);
  const uint32_t f = VTMSC_UNIT_FEATURES / 2, n = r->desc.info_words;
  wr(r, f + 1, (uint16_t)n);
  for (uint32_t k = 0; k < n; ++k) wr(r, f + 2 + k, r->desc.info[k]);
  wr(r, f + 2 + n, VTMSC_LIST_END);
  /* Set only once the count, the records and the end mark are in place. */
  wr(r, f, 1);
  wr(r, W_PENDING, r->desc.pending_error);
  uint16_t sig[8];
  vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, sig);
  /* Written after all other areas, so a board that finds all eight words can read the rest. */
  for (unsigned k = 0; k < 8; ++k) wr(r, k, sig[k]);
  r->slave.state = SIM_ECUSLAVE_SHOWN;
}

/* Lays out a set from its byte offset: the data of all buffers, then the cells. With first 0x1000,
   4 sets of 1 word, the data ends at 0x1007, the writer cell is 0x1008, reader 0x100A, marker
   0x100C and semaphores 0x100E. */
static void set_at(sim_ecuslave_set *p, uint32_t first, uint16_t type, uint16_t sets, uint16_t words) {
  memset(p, 0, sizeof *p);
  p->first = first;
  p->type = type;
  p->sets = sets;
  p->words = words;
  p->writer_cell = first + 2u * sets * words;
  p->reader_cell = p->writer_cell + 2;
  p->marker_cell = p->writer_cell + 4;
  p->semaphores = p->writer_cell + 6;
}

/* Low word first, unlike the block address and length of the boot firmware. */
static uint32_t offset(const uint16_t *v) { return v[0] | (uint32_t)v[1] << 16; }

static void init_command(sim_rendix *r, const sim_rendix_cmd *c) {
  const uint16_t *v = c->values;
  switch (c->code) {
    case 22: r->sim_state = v[0]; break;
    case 112:
      set_at(&r->load_read, offset(v), 1, 4, 1);
      set_at(&r->load_write, offset(v + 2), 1, 4, 2);
      break;
    case 2306: set_at(&r->pd_ack, offset(v), 0x102, 4, 1); break;
    case 2304:
      /* The third value is the layer counted from 0 and bounds the array; a zero second offset
         leaves the time-out set as it was. */
      if (v[2] < 15) set_at(&r->alive[v[2]], offset(v), 0x102, 4, 1);
      if (offset(v + 3)) set_at(&r->master_timeout, offset(v + 3), 1, 4, 1);
      break;
    case 63:
      /* Sets are numbered by arrival: the first such command is served by run-time code 64, the
         next by 65. */
      if (r->diag_sets < 48) {
        unsigned sum = 0;
        for (unsigned k = 0; k < v[3] && k < 4; ++k) sum += v[8 + 2 * k];
        /* Bytes of one buffer, the bit sum rounded up to bytes and the total to a word. With v[4]
           = 3, v[5] = 2 and a sum of 12: 3 + 2 * 2 = 7, rounded to 8 bytes, 4 words. */
        const unsigned size = (v[4] + v[5] * ((sum + 7) / 8) + 1) & ~1u;
        set_at(&r->diag[r->diag_sets++], offset(v), 0x102, 4, (uint16_t)(size / 2));
      }
      break;
    default: break;
  }
}

/* The list from the master block's cursor: a command word written last makes it whole. */
static void take_init_commands(sim_rendix *r) {
  if (!r->init_taken) {
    r->init_cursor = r->slave.master_block[13] | (uint32_t)r->slave.master_block[14] << 16;
    r->init_taken = 1;
  }
  for (;;) {
    const uint16_t code = rd(r, r->init_cursor / 2);
    /* The cursor stays on this word, so a later pass goes on here when the board has appended
       more. */
    if (code == 0 || code == VTMSC_LIST_END) return;
    sim_rendix_cmd c = {code, rd(r, r->init_cursor / 2 + 1), {0}};
    /* Only 16 values are kept, but the cursor below moves by the full count, so a longer command
       does not upset the list. */
    for (unsigned k = 0; k < c.count && k < 16; ++k) c.values[k] = rd(r, r->init_cursor / 2 + 2 + k);
    /* The count goes on past 64 while only the first 64 are logged; every command still takes
       effect. */
    if (r->init_count < 64) r->init[r->init_count] = c;
    r->init_count++;
    init_command(r, &c);
    r->init_cursor += 2u * (c.count + 2u);
  }
}

static void run_command(sim_rendix *r, uint16_t word) {
  /* The upper four bits do not select the command, though the log keeps the whole word. */
  const uint16_t code = word & 0xFFFu;
  uint16_t v[64], n;
  r->cmds[r->cmd_count % SIM_RENDIX_LOG] = word;
  r->cmd_count++;
  /* Codes 23, 24 and 25 give states 0, 1 and 2, in the field that initialisation command 22
     presets. */
  if (code >= 23 && code <= 25) r->sim_state = code - 23;
  if (code == 337) r->sleeping = 1;
  if (code == 338) r->sleeping = 0;
  if (code == 43 && r->load_write.sets && sim_ecuslave_set_read(&r->slave, &r->load_write, v, &n)) {
    r->last_load = v[0];
    r->load_values++;
  }
  if (code == 2305 && r->master_timeout.sets && sim_ecuslave_set_read(&r->slave, &r->master_timeout, v, &n)) {
    r->last_timeout = v[0];
    r->timeout_values++;
  }
  /* Codes 48 to 62 ask layers 0 to 14; a layer without a set is not even counted. */
  if (code >= 48 && code < 48 + 15 && r->alive[code - 48].sets) {
    const unsigned i = code - 48u;
    const uint32_t n = ++r->alive_answers[i];
    if (!r->desc.alive_silent_after || n <= r->desc.alive_silent_after) {
      /* With alive_skip 3 the answers run 0, 1, 3, 4: the third adds one more and the sequence
         continues from there. Counters wrap from 255 to 0. */
      uint16_t counter = (uint16_t)(r->alive_next[i] + (n == r->desc.alive_skip ? 1u : 0u)) & 0xFFu;
      sim_ecuslave_set_write(&r->slave, &r->alive[i], &counter);
      r->alive_next[i] = (uint16_t)(counter + 1u) & 0xFFu;
    }
  }
  if (code == 2307 && r->pd_ack.sets && !r->desc.no_power_down_ack) {
    const uint16_t done = 0xFFFF;
    sim_ecuslave_set_write(&r->slave, &r->pd_ack, &done);
  }
  if (code >= 64 && code < 64 + 48 && (uint32_t)(code - 64) < r->diag_sets) {
    sim_ecuslave_set *p = &r->diag[code - 64];
    /* A recognisable pattern per set and word: word 3 of set 2 (code 66) is 0xD023. */
    for (unsigned k = 0; k < p->words && k < 64; ++k) v[k] = (uint16_t)(0xD000u + 16u * (code - 64u) + k);
    sim_ecuslave_set_write(&r->slave, p, v);
  }
}

static void take_commands(sim_rendix *r) {
  const uint16_t slots = r->slave.cmd_slots;
  /* No ring size is known yet, and the mask below needs one that is a power of two. */
  if (!slots) return;
  /* Byte offset of the read-position cell: 64 command and 32 error slots give 384, word 192. */
  const uint32_t cell = 4u * slots + 4u * r->slave.err_slots;
  for (;;) {
    const uint16_t word = rd(r, r->slave.cmd_read);
    /* A zero word ends the pass. The unit does not clear slots itself, so it relies on the word
       after the last command being zero. */
    if (!word) return;
    r->slave.cmd_read = (uint16_t)((r->slave.cmd_read + 1u) & (slots - 1u));
    wr(r, cell / 2, r->slave.cmd_read);
    run_command(r, word);
  }
}

/* ---- boot firmware ------------------------------------------------------------------------ */

static void take_block(sim_rendix *r, uint32_t dpm_word) {
  const uint16_t number = rd(r, W_BLOCK);
  /* The go command may stand over many passes; only a changed block number marks a new block. */
  if (number == r->block_seen) return;
  r->block_seen = number;
  sim_rendix_block b = {(uint32_t)rd(r, W_ADDR_HIGH) << 16 | rd(r, W_ADDR_LOW),
                        (uint32_t)rd(r, W_LEN_HIGH) << 16 | rd(r, W_LEN_LOW),
                        number,
                        0,
                        0,
                        (uint16_t)dpm_word};
  const uint32_t words = (b.length + 1) / 2;
  /* The first block fixes the base of the store. Data below it or beyond the store's size is not
     kept, yet the block is still logged and acknowledged. */
  if (r->block_count == 0) r->flash_base = b.address;
  /* At most 256 words are taken from a block; an odd length such as 5 reads 3 words and stores 5
     bytes. */
  for (uint32_t k = 0; k < words && k < 256; ++k) {
    const uint16_t w = rd(r, dpm_word + k);
    if (k == 0) b.first_word = w;
    b.last_word = w;
    for (uint32_t i = 0; i < 2 && 2 * k + i < b.length; ++i) {
      const uint64_t at = (uint64_t)b.address + 2 * k + i - r->flash_base;
      if (b.address >= r->flash_base && at < SIM_RENDIX_FLASH) {
        /* The high byte of a word goes to the lower address: 0x1234 is stored as 0x12, 0x34. */
        r->flash[at] = (uint8_t)(i ? w : w >> 8);
        r->flash_bytes++;
      }
    }
  }
  r->blocks[r->block_count % SIM_RENDIX_LOG] = b;
  r->block_count++;
  /* The block is stored and marked seen before this return, so repeating its number brings no
     acknowledgement either. */
  if (r->desc.late_block && number == r->desc.late_block) return;
  /* Comes after the copy, since the board may refill the block area once it sees its number. */
  wr(r, W_BLOCK_ACK, number);
}

static void burn(sim_rendix *r, uint16_t command, uint16_t go, uint32_t dpm_word) {
  if (command == go) take_block(r, dpm_word);
  /* Answered once per entry into a mode; with an error configured the status word is left
     unchanged. */
  if (command == 0x7770 && !r->programmed) {
    r->programmed = 1;
    if (r->desc.crc_error) wr(r, W_BFW_ERROR, (uint16_t)r->desc.crc_error);
    else wr(r, W_STATUS, 0x8370);
  }
}

static void enter(sim_rendix *r, int mode) {
  r->mode = mode;
  r->restarts[mode]++;
  /* A number left over from an earlier burn must not count as a new block. */
  r->block_seen = rd(r, W_BLOCK);
  r->programmed = 0;
  if (mode == SIM_RENDIX_APPLICATION) {
    /* Only prepares the slave; show() follows in a later step of serve, once the board is ready. */
    reset_slave(r);
    r->waiting = 1;
    return;
  }
  wr(r, W_BURN_VERSION, r->desc.burn_version ? r->desc.burn_version : 0x0100);
  wr(r, W_STATUS, mode == SIM_RENDIX_BURN_MODE ? 0xEA3A : 0x6683);
}

void sim_rendix_serve(sim_rendix *r) {
  /* Rewritten at every pass, so whatever the board stores there is overwritten. */
  if (r->desc.stuck_word && r->desc.stuck_word <= 0x3FDF) wr(r, r->desc.stuck_word, 0xDEAD);
  if (r->desc.presence_delay) {
    /* A delay of 3 uses up three passes; the word shows in the fourth. */
    r->desc.presence_delay--;
  } else if (!r->desc.no_presence && rd(r, W_PRESENCE) != PRESENT) {
    wr(r, W_PRESENCE, PRESENT);
  }
  const uint16_t control = rd(r, W_CONTROL), command = rd(r, W_COMMAND);
  /* Both act on a change, so a value that merely stays in its cell does not restart the unit at
     every pass. */
  const int changed = control != r->control, restart_cmd = command != r->command && command == 0xD54B;
  r->control = control;
  r->command = command;
  if (control == 3 && (changed || restart_cmd)) enter(r, SIM_RENDIX_APPLICATION);
  if (control == 7 && changed) enter(r, SIM_RENDIX_BURN_MODE);
  if (control == 5 && changed) enter(r, SIM_RENDIX_DPM_PROGRAM);
  if (r->mode != SIM_RENDIX_APPLICATION) {
    /* The two boot modes differ in the go command and in where the block data lies: word 0 in burn
       mode, BFW_BLOCK_WORD for the DPM program. */
    burn(r, command, r->mode == SIM_RENDIX_BURN_MODE ? 0x8370 : 0x9988,
         r->mode == SIM_RENDIX_BURN_MODE ? 0 : BFW_BLOCK_WORD);
    return;
  }
  /* Placed before the wait below, so the flag is answered even while the signature is still
     outstanding. */
  if (!r->desc.no_run_flag && rd(r, W_RUN_FLAG) == 0xFFFE && rd(r, W_MASTER_PRESENCE) == PRESENT) wr(r, W_RUN_FLAG, 1);
  if (r->waiting) {
    uint16_t sig[8];
    vtmsc_signature_words(VTMSC_UNIT_SLAVE_SIGNATURE, sig);
    const uint16_t cleared = (uint16_t)~sig[0];
    /* The board clears the signature by writing the complement of its first word. Shown before
       that, the new signature would be overwritten by the clearing. */
    if (rd(r, W_MASTER_PRESENCE) != PRESENT || rd(r, 0) != cleared) return;
    r->waiting = 0;
    show(r);
  }
  if (r->slave.state == SIM_ECUSLAVE_START) return; /* not restarted since power-up */
  /* Runs ahead of take_commands(), so the sets that run-time commands use are assigned first. */
  if (r->slave.state >= SIM_ECUSLAVE_NEGOTIATED && r->slave.state <= SIM_ECUSLAVE_RUN) take_init_commands(r);
  sim_ecuslave_serve(&r->slave);
  /* The state is read again because the slave's pass may just have reached RUN. */
  if (r->slave.state == SIM_ECUSLAVE_RUN) take_commands(r);
  if (r->slave.state == SIM_ECUSLAVE_RUN && r->desc.load && r->load_read.sets) sim_rendix_load_put(r, r->desc.load);
}

int sim_rendix_load_put(sim_rendix *r, uint16_t value) {
  return r->load_read.sets ? sim_ecuslave_set_write(&r->slave, &r->load_read, &value) : 0;
}

/* Layers count from 1 here. The layer's own sequence is untouched: its next requested answer
   continues from alive_next. */
int sim_rendix_alive_put(sim_rendix *r, unsigned layer, uint16_t counter) {
  if (layer < 1 || layer > 15 || !r->alive[layer - 1].sets) return 0;
  return sim_ecuslave_set_write(&r->slave, &r->alive[layer - 1], &counter);
}

/* ---- descriptions --------------------------------------------------------------------------- */

int sim_rendix_desc_parse(sim_rendix_desc *d, const char *text) {
  /* Keys not given stay zero, which sim_rendix_init() replaces by defaults for the protocol and
     the information list. */
  memset(d, 0, sizeof *d);
  char buf[512];
  /* strtok_r writes into its text, hence the copy; anything past 511 characters is cut off. */
  snprintf(buf, sizeof buf, "%s", text);
  char *save = NULL;
  for (char *key = strtok_r(buf, " \t", &save); key; key = strtok_r(NULL, " \t", &save)) {
    /* The two flags take no value and must be matched before the next word is fetched as one. */
    if (strcasecmp(key, "no-presence") == 0) {
      d->no_presence = 1;
      continue;
    }
    if (strcasecmp(key, "no-power-down-ack") == 0) {
      d->no_power_down_ack = 1;
      continue;
    }
    char *value = strtok_r(NULL, " \t", &save), *end = NULL;
    if (!value) return -1;
    if (strcasecmp(key, "protocol") == 0) {
      /* Decimal on both sides of the point: "1.11" is minor 11, and "1" alone gives minor 0. */
      unsigned long major = strtoul(value, &end, 10), minor = 0;
      if (*end == '.') minor = strtoul(end + 1, &end, 10);
      if (*end || major > 0xFFFF || minor > 0xFFFF) return -1;
      d->protocol[0] = (uint16_t)major;
      d->protocol[1] = (uint16_t)minor;
      continue;
    }
    const unsigned long v = strtoul(value, &end, 0);
    if (*end || v > 0xFFFFFFFFul) return -1;
    /* A known key whose value is out of range falls through to the last branch and fails like an
       unknown key. */
    if (strcasecmp(key, "topology") == 0 && v <= 0xFFFF) d->topology = (uint16_t)v;
    else if (strcasecmp(key, "clock") == 0) d->clock_hz = (uint32_t)v;
    else if (strcasecmp(key, "verdict") == 0 && v <= 0xFFFF) d->verdict = (uint16_t)v;
    else if (strcasecmp(key, "error") == 0 && v <= 0xFFFF) d->pending_error = (uint16_t)v;
    else if (strcasecmp(key, "presence-after") == 0) d->presence_delay = (uint32_t)v;
    else if (strcasecmp(key, "alive-skip") == 0) d->alive_skip = (uint32_t)v;
    else if (strcasecmp(key, "alive-silent-after") == 0) d->alive_silent_after = (uint32_t)v;
    else if (strcasecmp(key, "load") == 0 && v <= 0xFFFF) d->load = (uint16_t)v;
    else if (strcasecmp(key, "stuck") == 0 && v >= 1 && v <= 0x3FDF) d->stuck_word = (uint32_t)v;
    else return -1;
  }
  return 0;
}
