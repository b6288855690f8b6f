/* The VT3741 CAN module and its firmware stand-in (zpr_sim_can3741.h). The master/slave
 * channels are the common slave stand-in over the module's memory; this file adds the boot
 * and start handshake, the CAN commands and entries, frames on the two channels and the
 * socketcand bridge, the sub-interrupts in both directions, the time count and the alive
 * counter. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "sim_can3741_lin.h"
#include "sim_can3741_uart.h"
#include "sim_internal.h"
#include "sim_mslave.h"
#include "sim_vt6442_bridge.h"
#include "zpr_sim_ser16550.h"
#include "zpr_sim_can3741.h"
#include "zpr_sim_modwin3741.h"
#include "zpr_sim_vt3741.h"
#include "zpr_vt3741_abi.h"

#define SLOTS 16u
#define QUEUES 7u
#define CAN_CHANNELS 2u
#define RAM_WORDS 4096u
#define WRITE_LOG 512u

/* The order counts: mod_read reports the module as booted from STARTED onwards. */
enum phase { RESET, BOOTING, STARTED, WAIT_GO_ON, RUNNING };

/* Entry functions of the registrations. */
enum {
  FN_MEM_READ = 18,
  FN_MEM_WRITE = 21,
  FN_TX = 23,
  FN_RM = 26,
  FN_RX = 30,
  FN_RQTX = 33,
  FN_SERVICE_RAW = 42,
  FN_PROCESSED = 43,
  FN_RQRX = 61,
  FN_PROCESSED_RQ = 62,
  FN_SERVICE = 87,
  FN_UART_STATUS = 102
};

/* One registered message or service. Registration wipes the whole entry, and function 0 marks a
   free one. */
struct entry {
  uint32_t function, inform, subint, msg_no, channel, id, format;
  uint32_t params[4]; /* memory address and count; service channel and type */
  uint32_t dlc, data[4];
  uint32_t processed, asleep;
  uint64_t processed_count; /* time count of the last frame */
  /* TX and RQTX: sent on their own from the start count after their activation, then every
   * repetition count (once when only the start is given, never when both are 0). */
  uint32_t start_ticks, repetition_ticks, timed;
  uint64_t next_ns;
};

struct channel {
  uint32_t clock, btr0, btr1, format, started;
  int32_t status_subint;
  uint32_t sent, received;
  /* End of the last frame on this wire; a new one starts no earlier, so frames queue up in time. */
  uint64_t bus_free_ns;
};

struct can3741 {
  unsigned slot, line;
  struct sim_can3741_firmware fw;
  uint16_t dp[SIM_CAN3741_WORDS];
  uint32_t control;
  enum phase phase;
  uint64_t released_ns;
  sim_mslave slave;
  struct entry entry[QUEUES][SIM_MSLAVE_ENTRIES];
  struct channel ch[CAN_CHANNELS];
  uint32_t ram[RAM_WORDS];
  uint64_t time_base; /* module ticks at time_set_ns */
  uint64_t time_set_ns;
  /* An event is a bit that differs from this copy, whichever way it changed. */
  uint32_t u2m_seen[2]; /* the unit's flag words as last taken */
  uint32_t alive_period_ns;
  uint64_t alive_from_ns;
  /* warned has a bit for each queue whose overflow has been reported, lost counts the dropped
     records and warnings the reports. */
  uint32_t warned, lost, warnings;
  int stepping, bridged;
  /* Keeps the first 512 writes after a clear, unlike the command and frame logs, which are rings
     holding the latest. */
  uint32_t writes[WRITE_LOG][2];
  unsigned write_count;
  struct sim_can3741_command cmds[SIM_CAN3741_LOG];
  unsigned cmd_count;
  struct sim_can3741_frame sent[SIM_CAN3741_LOG];
  unsigned sent_channel[SIM_CAN3741_LOG], sent_count;
  struct sim_can3741_uarts uarts;
  struct sim_can3741_lin lin;
};

/* Large: in the simulator's own memory, allocated as slots are fitted. */
static struct can3741 *mods[SLOTS];

/* The clock that the time count, the alive period and the repetition times are derived from,
   chosen by two control bits: the 64 MHz bit has no effect without the fast bit. */
static uint32_t module_clock(const struct can3741 *m) {
  if (!(m->control & CAN3741_CTRL_CLK_FAST)) return 24000000u;
  return (m->control & CAN3741_CTRL_CLK_64) ? 64000000u : 36000000u;
}

/* A tick is eight clock cycles: at 24 MHz, 3000 ticks are 1000000 ns. */
static uint64_t ticks_ns(const struct can3741 *m, uint64_t ticks) { return ticks * 8000000000ull / module_clock(m); }

static uint64_t ticks_at(const struct can3741 *m, uint64_t now_ns) {
  /* Picoseconds per tick, 333333 at 24 MHz, because whole nanoseconds would be too coarse. 1 ms
     after the count was set this gives 1000000000 / 333333 = 3000 ticks. */
  uint64_t ps = 8000000000000ull / module_clock(m);
  return m->time_base + (now_ns - m->time_set_ns) * 1000ull / ps;
}

/* ---- dual-port words ------------------------------------------------------------------ */

static void put(struct can3741 *m, uint32_t w, uint32_t v) {
  /* Words beyond the memory are dropped and values cut to 16 bits. */
  if (w < SIM_CAN3741_WORDS) m->dp[w] = (uint16_t)v;
}

static uint32_t slave_read(void *ctx, uint32_t w) {
  struct can3741 *m = ctx;
  return w < SIM_CAN3741_WORDS ? m->dp[w] : 0;
}

static void slave_write(void *ctx, uint32_t w, uint32_t v) { put(ctx, w, v); }

static const sim_mslave_ops slave_ops = {slave_read, slave_write};

/* ---- sub-interrupts --------------------------------------------------------------------- */

static int raise_subint(struct can3741 *m, unsigned n) {
  if (n >= 32) return -1;
  /* Sub-interrupts 0 to 15 use the first flag and acknowledge words, 16 to 31 the pair two words
     on: n = 17 is bit 1 of the second pair. */
  const uint32_t fw = CAN3741_DPM_M2U_FLAG + 2 * (n / 16), aw = CAN3741_DPM_M2U_ACK + 2 * (n / 16);
  const uint32_t bit = 1u << (n % 16);
  /* Flag and acknowledge differ until the unit has taken the last event. Toggling the flag again
     then would make them equal and lose it, so 1 is returned and nothing is raised. */
  if ((m->dp[fw] ^ m->dp[aw]) & bit) return 1;
  put(m, fw, m->dp[fw] ^ bit);
  put(m, CAN3741_DPM_M2U_TRIGGER, 0);
  if (m->line) sim_intc_raise(m->line);
  return 0;
}

static int raise_uart(void *ctx, unsigned n) { return raise_subint(ctx, n); }
static uint64_t lin_ticks(void *ctx, uint64_t ns) { return ticks_at(ctx, ns); }
static int lin_reply(void *ctx, unsigned queue, unsigned entry, unsigned n, const uint32_t *words) {
  struct can3741 *m = ctx;
  return sim_mslave_put_record(&m->slave, queue, entry, 1, n, words) ? 0 : -1;
}

/* The unit's sub-interrupts: 0 sets the time count from 8160-8164. */
static void unit_subints(struct can3741 *m, uint64_t now) {
  for (unsigned k = 0; k < 2; ++k) {
    const uint32_t flags = m->dp[CAN3741_DPM_U2M_FLAG + 2 * k];
    const uint32_t changed = flags ^ m->u2m_seen[k];
    if (!changed) continue;
    m->u2m_seen[k] = flags;
    if (k == 0 && (changed & 1u)) {
      /* The count has 31 bits in two words, and the overflow word goes above them: overflow 1,
         high 0 and low 5 give 0x80000005. */
      const uint64_t count = (uint64_t)m->dp[CAN3741_DPM_GO_ON] | (uint64_t)m->dp[CAN3741_DPM_TIME_HIGH] << 16;
      m->time_base = (uint64_t)m->dp[CAN3741_DPM_TIME_OVERFLOW] << 31 | (count & 0x7FFFFFFFu);
      m->time_set_ns = now;
    }
    /* Copying the whole flag word acknowledges all the changed bits at once. */
    put(m, CAN3741_DPM_U2M_ACK + 2 * k, flags);
  }
}

/* ---- entries ------------------------------------------------------------------------------- */

static void record(struct can3741 *m, uint32_t queue, uint32_t entry, uint32_t n, const uint32_t *words) {
  /* Puts a record into a queue's ring, or counts it as lost when the ring is full or the fault
     plays it full. A record that fits clears the queue's warned bit, so the next overflow is
     reported anew. */
  if (!m->fw.rings_full && sim_mslave_put_record(&m->slave, queue, entry, 1, n, words)) {
    m->warned &= ~(1u << queue);
    return;
  }
  m->lost++;
  /* One report per overflow: further losses on the same queue are only counted. */
  if (m->warned & (1u << queue)) return;
  /* The queue filling up goes into channel 0's state cell, then sub-interrupt 15. */
  m->warned |= 1u << queue;
  m->warnings++;
  put(m, sim_mslave_state_cell(&m->slave, 0), queue);
  raise_subint(m, 15);
}

/* A received or processed frame in the entry's inform layout. */
static uint32_t frame_words(const struct entry *e, const struct sim_can3741_frame *f, uint64_t ticks, uint32_t *w) {
  /* The groups follow in a fixed order, whichever the inform bits select. All together make 13
     words, which fit the caller's 16. */
  uint32_t n = 0;
  /* Ticks 0x80000005 give count 5 and overflow 1, the same split in which the unit sets the time. */
  const uint32_t count = (uint32_t)(ticks & 0x7FFFFFFFu), overflow = (uint32_t)(ticks >> 31) & 0xFFFFu;
  if (e->inform & 0x02u) {
    w[n++] = f->id & 0xFFFFu;
    w[n++] = f->id >> 16;
    w[n++] = f->ext ? 4u : 0u;
  }
  if (e->inform & 0x04u) {
    w[n++] = count & 0xFFFFu;
    w[n++] = count >> 16;
    w[n++] = overflow;
  }
  if (e->inform & 0x10u) {
    w[n++] = 0;
    w[n++] = 0;
  }
  if (e->inform & 0x01u) {
    w[n++] = f->dlc;
    /* Four data words are put down whatever the length, the earlier byte in the low half: bytes
       0x11 and 0x22 become 0x2211. */
    for (unsigned k = 0; k < 4; ++k) w[n++] = (uint32_t)f->data[2 * k] | (uint32_t)f->data[2 * k + 1] << 8;
  }
  return n;
}

/* Returns the first message with the number in index order. Where an RQTX and its RQRX share a
   number that may be either, so by_kind serves where the kind matters. */
static struct entry *by_number(struct can3741 *m, uint32_t queue, uint32_t msg_no, uint32_t *index) {
  for (uint32_t i = 1; i < SIM_MSLAVE_ENTRIES; ++i) {
    struct entry *e = &m->entry[queue][i];
    if ((e->function == FN_TX || e->function == FN_RM || e->function == FN_RX || e->function == FN_RQTX ||
         e->function == FN_RQRX) &&
        e->msg_no == msg_no) {
      if (index) *index = i;
      return e;
    }
  }
  return NULL;
}

/* The entry of one kind with a message number: an RQTX message and its RQRX share theirs. */
static struct entry *by_kind(struct can3741 *m, uint32_t queue, uint32_t function, uint32_t msg_no, uint32_t *index) {
  for (uint32_t i = 1; i < SIM_MSLAVE_ENTRIES; ++i) {
    struct entry *e = &m->entry[queue][i];
    if (e->function == function && e->msg_no == msg_no) {
      if (index) *index = i;
      return e;
    }
  }
  return NULL;
}

/* An RQRX entry's request: the RQTX message of its number, on any message queue. */
static const struct entry *request_of(struct can3741 *m, const struct entry *rqrx) {
  /* An RQRX entry has no identifier or channel of its own, so both are looked up here for each
     frame. */
  const struct entry *rq = NULL;
  for (uint32_t q = 0; q < 4 && !rq; ++q) rq = by_kind(m, q, FN_RQTX, rqrx->msg_no, NULL);
  return rq;
}

/* format may be any non-zero value for an extended identifier, so both sides are reduced to yes or
   no. */
static int same_id(const struct entry *e, unsigned ch, const struct sim_can3741_frame *f) {
  return e->channel == ch && e->id == f->id && (e->format != 0) == (f->ext != 0);
}

/* ---- frames --------------------------------------------------------------------------------- */

static uint64_t bit_ns(const struct channel *c) {
  /* The prescaler is ten bits, six low ones and four from bit 8 up, plus 1. */
  const uint32_t p = ((c->btr0 & 0x3Fu) | ((c->btr0 >> 8) & 0xFu) << 6) + 1u;
  /* Time quanta per bit: the two segments, each stored one less than its length, and one quantum
     for synchronisation. */
  const uint32_t t = (c->btr1 & 0xFu) + 1u + ((c->btr1 >> 4) & 7u) + 1u + 1u;
  const uint32_t clock = c->clock ? c->clock : 24000000u;
  /* With a 24 MHz clock, btr0 = 2 gives p = 3 and btr1 = 0x14 gives t = 8, so a bit lasts 48
     clocks or 2000 ns, which is 500 kbit/s. */
  return (uint64_t)p * 2u * t * 1000000000ull / clock;
}

/* Length on the wire without stuff bits: a standard frame with 8 bytes has 47 + 64 = 111 bits,
   while a remote frame carries no data whatever its length says. */
static uint32_t frame_bits(const struct sim_can3741_frame *f) {
  return (f->ext ? 67u : 47u) + (f->rtr ? 0u : 8u * f->dlc);
}

/* Needed early because deliver answers remote frames through transmit, which can call deliver for
   the wired channel. The recursion ends there, as the answer is a data frame and those are not
   answered. */
static void transmit(struct can3741 *m, unsigned ch, const struct sim_can3741_frame *f, uint64_t now);

static void take(struct can3741 *m, uint32_t q, uint32_t i, const struct sim_can3741_frame *f, uint64_t ticks) {
  struct entry *e = &m->entry[q][i];
  uint32_t w[16];
  e->processed++;
  e->processed_count = ticks;
  /* The record goes in before the sub-interrupt, so the unit finds it when the interrupt arrives. */
  record(m, q, i, frame_words(e, f, ticks, w), w);
  if (e->subint < 15) raise_subint(m, e->subint); /* the message's sub-interrupt, when it has one */
}

/* A frame heard on a channel, ending at end_ns: a data frame goes to the RX messages of its
 * identifier and to the RQRX messages whose request has it; a remote frame is answered by
 * the RM message of its identifier with that message's data, after the frame. */
static void deliver(struct can3741 *m, unsigned ch, const struct sim_can3741_frame *f, uint64_t ticks,
                    uint64_t end_ns) {
  /* A channel hears nothing until command 80 has started it. */
  if (ch >= CAN_CHANNELS || !m->ch[ch].started) return;
  m->ch[ch].received++;
  /* The search does not stop at the first match: each message that fits, on any of the four
     message queues, takes the frame. */
  for (uint32_t q = 0; q < 4; ++q)
    for (uint32_t i = 1; i < SIM_MSLAVE_ENTRIES; ++i) {
      struct entry *e = &m->entry[q][i];
      if (e->asleep) continue;
      if (f->rtr) {
        if (e->function != FN_RM || !same_id(e, ch, f)) continue;
        struct sim_can3741_frame answer = {.id = e->id, .ext = e->format != 0, .dlc = e->dlc > 8 ? 8 : e->dlc};
        /* Data words hold the earlier byte in the low half, the reverse of the packing in
           frame_words. */
        for (unsigned k = 0; k < 8; ++k) answer.data[k] = (uint8_t)(e->data[k / 2] >> (8 * (k % 2)));
        transmit(m, ch, &answer, end_ns);
        e->processed++;
        /* Taken after transmit, when bus_free_ns is the end of the answer. */
        e->processed_count = ticks_at(m, m->ch[ch].bus_free_ns);
        if (e->subint < 15) raise_subint(m, e->subint);
      } else if (e->function == FN_RX && same_id(e, ch, f)) {
        take(m, q, i, f, ticks);
      } else if (e->function == FN_RQRX) {
        const struct entry *rq = request_of(m, e);
        if (rq && same_id(rq, ch, f)) take(m, q, i, f, ticks);
      }
    }
}

/* A frame the module sends on a channel: it takes its bit time on the wire, then the wired
 * channel and the bridge's clients hear it. */
static void transmit(struct can3741 *m, unsigned ch, const struct sim_can3741_frame *f, uint64_t now) {
  if (ch >= CAN_CHANNELS || !m->ch[ch].started) return;
  struct channel *c = &m->ch[ch];
  /* A frame waits for the one still on the wire. At 2000 ns per bit, a 111-bit frame asked for
     during another occupies the 222000 ns after that one's end. */
  const uint64_t start = c->bus_free_ns > now ? c->bus_free_ns : now;
  c->bus_free_ns = start + frame_bits(f) * bit_ns(c);
  c->sent++;
  const unsigned k = m->sent_count++ % SIM_CAN3741_LOG;
  m->sent[k] = *f;
  m->sent_channel[k] = ch;
  const uint64_t ticks = ticks_at(m, c->bus_free_ns), end = c->bus_free_ns;
  if (m->bridged) {
    /* The bridge's frame line has no remote flag: a remote request reaches its clients as a
     * frame of its identifier without data bytes. */
    struct sim_vt6442_frame b = {.id = f->id, .ext = f->ext, .dlc = f->rtr ? 0 : f->dlc};
    if (!f->rtr) memcpy(b.data, f->data, 8);
    sim_vt6442_bridge_frame(m->slot, ch, &b, end / 80u, 0);
  }
  /* ch ^ 1 is the other of the two channels, which hears the frame end at the same instant. */
  if (m->fw.wired) deliver(m, ch ^ 1u, f, ticks, end);
}

/* Sends an entry's message with the given data and, when id is not NULL, another identifier; the
   entry's own identifier and data stay as registered. A sleeping entry sends nothing. */
static void send_entry(struct can3741 *m, uint32_t queue, uint32_t index, const uint32_t *id, uint32_t dlc,
                       const uint32_t *data, uint64_t now) {
  struct entry *e = &m->entry[queue][index];
  if (e->asleep) return;
  struct sim_can3741_frame f = {.id = id ? *id : e->id, .ext = e->format != 0, .dlc = dlc > 8 ? 8 : dlc};
  /* An RQTX message asks with a remote frame of its length; its RQRX takes the answer. */
  f.rtr = e->function == FN_RQTX;
  for (unsigned k = 0; k < 8 && !f.rtr; ++k) f.data[k] = (uint8_t)(data[k / 2] >> (8 * (k % 2)));
  transmit(m, e->channel, &f, now);
  e->processed++;
  e->processed_count = ticks_at(m, m->ch[e->channel % CAN_CHANNELS].bus_free_ns);
}

/* Frames clients of the bridge sent, as the board's time moves and each channel's wire is free. */
static void bridge_frames(struct can3741 *m, uint64_t now) {
  if (!m->bridged) return;
  /* Taking a frame moves its channel's bus_free_ns past now, so the channel leaves the mask and
     its next frame waits for a later step. */
  for (;;) {
    uint32_t free_mask = 0;
    for (unsigned c = 0; c < CAN_CHANNELS; ++c)
      if (m->ch[c].bus_free_ns <= now) free_mask |= 1u << c;
    unsigned ch = 0;
    uint32_t from = 0;
    struct sim_vt6442_frame b;
    if (!free_mask || !sim_vt6442_bridge_take(m->slot, free_mask, &ch, &b, &from)) return;
    struct sim_can3741_frame f = {.id = b.id, .ext = b.ext, .rtr = b.rtr, .dlc = b.dlc};
    memcpy(f.data, b.data, 8);
    struct channel *c = &m->ch[ch];
    /* Starts at now without comparing, since the mask admits only channels whose wire is free. */
    c->bus_free_ns = now + frame_bits(&f) * bit_ns(c);
    const uint64_t ticks = ticks_at(m, c->bus_free_ns), end = c->bus_free_ns;
    deliver(m, ch, &f, ticks, end);
    if (m->fw.wired) deliver(m, ch ^ 1u, &f, ticks, end);
  }
}

/* ---- commands ------------------------------------------------------------------------------- */

static void ack(struct can3741 *m, uint32_t queue) {
  /* 12 is the normal answer in the queue's state cell; a non-zero ack_state in the firmware
     settings replaces it. */
  put(m, sim_mslave_state_cell(&m->slave, queue), m->fw.ack_state ? m->fw.ack_state : 12u);
}

static void log_command(struct can3741 *m, uint32_t queue, uint32_t header, uint32_t n, const uint32_t *w) {
  struct sim_can3741_command *c = &m->cmds[m->cmd_count++ % SIM_CAN3741_LOG];
  c->queue = queue;
  c->header = header;
  c->n = n;
  /* At most 16 words are kept and the rest of the slot is zeroed, because it may hold an older
     command; n still tells the command's own length. */
  for (uint32_t k = 0; k < 16; ++k) c->words[k] = k < n ? w[k] : 0;
}

/* Words of the fixed-length commands after their header; variable ones carry a length. */
static int fixed_len(uint32_t cmd) {
  /* The length decides where the next command in the ring begins, so a new command needs its entry
     here or in is_var. A negative result makes command_hook refuse the command. */
  switch (cmd) {
    case 36:
    case 37:
    case 46:
    case 47:
    case 68:
    case 84:
    case 88:
    case 93: return 1;
    case 24:
    case 25:
    case 27:
    case 28:
    case 31:
    case 32:
    case 34:
    case 35:
    case 65:
    case 66:
    case 80:
    case 91: return 2;
    case 38:
    case 39:
    case 45:
    case 63:
    case 92: return 3;
    case 89: return 4;
    case 60: return 7;
    case 67: return 0;
    default: return sim_can3741_uart_command_len(cmd);
  }
}

/* These commands carry their word count in the first word after the header. */
static int is_var(uint32_t cmd) { return cmd == 58 || cmd == 59 || cmd == 83 || cmd == 85 || cmd == 86 || cmd == 90; }

static void sleep_wake(struct can3741 *m, uint32_t queue, uint32_t cmd, uint32_t msg_no) {
  /* By kind: an RQRX message shares its RQTX message's number. */
  const uint32_t kind = cmd <= 25 ? FN_TX : cmd <= 28 ? FN_RM : cmd <= 32 ? FN_RX : cmd <= 35 ? FN_RQTX : FN_RQRX;
  struct entry *e = by_kind(m, queue, kind, msg_no, NULL);
  if (!e) return;
  /* The listed commands put the message to sleep and their partners wake it: 31 sleeps an RX
     message, 32 wakes it. */
  e->asleep = cmd == 24 || cmd == 27 || cmd == 31 || cmd == 34 || cmd == 65;
}

/* Carries out a command whose words are already collected. The caller zeroes w, so a variable
   command that is shorter than expected reads zeros. */
static void board_command(struct can3741 *m, uint32_t queue, uint32_t cmd, const uint32_t *w, uint32_t n,
                          uint64_t now) {
  uint32_t index = 0;
  struct entry *e;
  switch (cmd) {
    case 60: {
      /* The channel number is reduced to the two channels, here and in the cases below, so it
         cannot index outside ch. */
      struct channel *c = &m->ch[w[5] % CAN_CHANNELS];
      c->clock = w[0] | w[1] << 16;
      c->btr0 = w[2];
      c->btr1 = w[3];
      /* The cast keeps the sign: 0xFFFF becomes -1. */
      c->status_subint = (int16_t)w[4];
      c->format = w[6];
      ack(m, 0);
      break;
    }
    case 80: m->ch[w[0] % CAN_CHANNELS].started = 1; break;
    case 91: ack(m, 0); break;
    case 92:
      m->ch[w[0] % CAN_CHANNELS].btr0 = w[1];
      m->ch[w[0] % CAN_CHANNELS].btr1 = w[2];
      break;
    case 36:
    case 37:
      /* Command 36 puts all of a channel's registered entries to sleep, whichever message queue
         they are on, and 37 wakes them. */
      for (uint32_t q = 0; q < 4; ++q)
        for (uint32_t i = 1; i < SIM_MSLAVE_ENTRIES; ++i)
          if (m->entry[q][i].function && m->entry[q][i].channel == w[0]) m->entry[q][i].asleep = cmd == 36;
      break;
    case 84: raise_subint(m, w[0]); break;
    case 88:
      /* The period of a 16-bit counter that starts at w[0] and runs to its overflow, with a
         divider that depends on the clock. At 64 MHz, w[0] = 3036 leaves 62500 counts of 1024
         cycles, which is 1 s. */
      m->alive_period_ns = (uint32_t)((65536u - (w[0] & 0xFFFFu)) *
                                      (module_clock(m) == 64000000u   ? 1024ull
                                       : module_clock(m) == 36000000u ? 512ull
                                                                      : 256ull) *
                                      1000000000ull / module_clock(m));
      m->alive_from_ns = now;
      break;
    case 45:
    case 63:
      /* Sends the stored data. The lookup is by kind because an RQTX number can also belong to an
         RQRX entry. */
      if ((e = by_kind(m, queue, cmd == 45 ? FN_TX : FN_RQTX, w[0], &index)))
        send_entry(m, queue, index, NULL, e->dlc, e->data, now);
      break;
    case 58:
    case 59:
      if ((e = by_number(m, queue, w[0], NULL))) {
        /* Replaces the stored length and data without sending; data words the command leaves out
           become 0. */
        e->dlc = w[1];
        for (uint32_t k = 0; k < 4; ++k) e->data[k] = 2 + k < n ? w[2 + k] : 0;
      }
      break;
    case 83:
      /* Sends the data that comes with the command and leaves the stored data alone. */
      if ((e = by_number(m, queue, w[0], &index))) send_entry(m, queue, index, NULL, w[3], w + 4, now);
      break;
    case 85: /* a message setting; the data length (32) is the length a remote frame asks for or gets */
      if (w[1] == 32 && (e = by_number(m, queue, w[0], NULL)) && e->function != FN_RX && e->function != FN_RQRX)
        e->dlc = w[2] > 8 ? 8 : w[2];
      break;
    case 86:
    case 90: {
      const uint32_t id = w[1] | w[2] << 16;
      /* Command 86 has two more words before the length than 90 has. The data words follow the
         length in both. */
      const uint32_t at = cmd == 86 ? 5 : 3;
      if ((e = by_number(m, queue, w[0], &index))) send_entry(m, queue, index, &id, w[at], w + at + 1, now);
      break;
    }
    case 24:
    case 25:
    case 27:
    case 28:
    case 31:
    case 32:
    case 34:
    case 35:
    case 65:
    case 66: sleep_wake(m, queue, cmd, w[0]); break;
    default: /* 38, 39, 46, 47, 67, 68, 85, 89, 93: taken as they come */
      sim_can3741_uart_command(&m->uarts, m->slot, m->dp, cmd, w);
      break;
  }
}

/* An entry started by the unit: processed information, services and module memory answer
 * with a record; a message's start takes nothing. */
static uint32_t execute(struct can3741 *m, uint32_t queue, uint32_t index, uint32_t pos) {
  /* The result is the number of command words used after the header, which is not 0 only for a
     memory write. */
  struct entry *e = &m->entry[queue][index];
  uint32_t w[40] = {0};
  switch (e->function) {
    case FN_PROCESSED:
    case FN_PROCESSED_RQ: {
      struct entry *msg = NULL;
      /* The message may be on any of the four message queues. If none has the number, the answer
         is a record of zeros, so the unit still gets a reply. */
      for (uint32_t q = 0; q < 4 && !msg; ++q) msg = by_number(m, q, e->msg_no, NULL);
      const uint64_t t = msg ? msg->processed_count : 0;
      w[0] = msg ? msg->processed & 0xFFFFu : 0;
      w[1] = (uint32_t)(t & 0xFFFFu);
      w[2] = (uint32_t)((t >> 16) & 0x7FFFu);
      w[3] = (uint32_t)(t >> 31) & 0xFFFFu;
      record(m, queue, index, 4, w);
      return 0;
    }
    case FN_SERVICE:
    case FN_SERVICE_RAW: {
      /* Status word 0 (active), then the channel's frames sent and received in every pair. */
      const struct channel *c = &m->ch[e->params[0] % CAN_CHANNELS];
      const uint32_t n = e->function == FN_SERVICE ? 32u : 3u;
      /* Odd words alternate between sent and received: words 1 and 5 hold the sent count, word 3
         the received count, and the even ones stay 0. */
      for (uint32_t k = 1; k < n; ++k) w[k] = (k % 2) ? (k % 4 == 1 ? c->sent : c->received) & 0xFFFFu : 0;
      record(m, queue, index, n, w);
      return 0;
    }
    case FN_UART_STATUS:
      if (m->uarts.silent) return 0;
      sim_can3741_uart_status(&m->uarts, m->slot, e->params[0], w);
      record(m, queue, index, 3, w);
      return 0;
    case FN_MEM_READ: {
      /* Limited to 32 words, which fit into w. */
      const uint32_t a = e->params[0], n = e->params[1] < 32 ? e->params[1] : 32;
      /* Addresses wrap at the end of the 4096-word memory, for writing too. */
      for (uint32_t k = 0; k < n; ++k) w[k] = m->ram[(a + k) % RAM_WORDS];
      record(m, queue, index, n, w);
      return 0;
    }
    case FN_MEM_WRITE: {
      const uint32_t a = e->params[0], n = e->params[1];
      for (uint32_t k = 0; k < n; ++k) m->ram[(a + k) % RAM_WORDS] = sim_mslave_command_word(&m->slave, queue, pos + k);
      /* The data stood in the command ring behind the header, so the caller must skip n words to
         reach the next command. */
      return n;
    }
    case FN_TX:
    case FN_RQTX:
      /* With both counts 0 the message is not timed and goes out only by command. A start count of
         0 with a repetition makes it due at once. */
      if (e->start_ticks || e->repetition_ticks) {
        e->timed = 1;
        e->next_ns = sim_clock_now() + ticks_ns(m, e->start_ticks);
      }
      return 0;
    default: return 0;
  }
}

/* Timed sends that fell due. */
static void timed_sends(struct can3741 *m, uint64_t now) {
  for (uint32_t q = 0; q < 4; ++q)
    for (uint32_t i = 1; i < SIM_MSLAVE_ENTRIES; ++i) {
      struct entry *e = &m->entry[q][i];
      if (!e->timed || now < e->next_ns) continue;
      send_entry(m, q, i, NULL, e->dlc, e->data, now);
      /* Counted from the due time and not from now, so late steps cause no drift. Each step sends
         at most one frame per entry, so missed repetitions are made up over the following steps. */
      if (e->repetition_ticks) e->next_ns += ticks_ns(m, e->repetition_ticks);
      else e->timed = 0;
    }
}

/* Fills an entry from the ring, where its index, its function and the number of parameters come
   before the parameters themselves. */
static void registration(struct can3741 *m, uint32_t queue, uint32_t pos) {
  uint32_t index = sim_mslave_command_word(&m->slave, queue, pos);
  /* Entry 0 is not used, which is why the searches start at 1. */
  if (index == 0 || index >= SIM_MSLAVE_ENTRIES) return;
  struct entry *e = &m->entry[queue][index];
  /* Registering an entry again also drops its counters, its sleep state and any running
     repetition. */
  memset(e, 0, sizeof *e);
  e->function = sim_mslave_command_word(&m->slave, queue, pos + 1);
  const uint32_t n = sim_mslave_command_word(&m->slave, queue, pos + 2);
  uint32_t p[16] = {0};
  for (uint32_t k = 0; k < n && k < 16; ++k) p[k] = sim_mslave_command_word(&m->slave, queue, pos + 3 + k);
  /* Logged in ring order with the three leading words, so the last parameters fall outside the 16
     words kept. */
  log_command(m, queue, 0x8002u, n + 3 < 16 ? n + 3 : 16,
              (uint32_t[16]){index, e->function, n, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10],
                             p[11], p[12]});
  switch (e->function) {
    case FN_TX:
    case FN_RM:
    case FN_RX:
    case FN_RQTX:
      if (e->function == FN_TX || e->function == FN_RQTX) {
        /* Only these two kinds send on their own; for the others the counts stay 0. Each count
           comes as two words, low half first. */
        e->start_ticks = p[7] | p[8] << 16;
        e->repetition_ticks = p[9] | p[10] << 16;
      }
      e->inform = p[0];
      e->subint = p[1];
      e->msg_no = p[2];
      e->channel = p[3] % CAN_CHANNELS;
      e->id = p[4] | p[5] << 16;
      e->format = p[6];
      break;
    /* Carries no identifier: the RQTX message with the same number supplies it when a frame
       arrives. */
    case FN_RQRX:
      e->inform = p[0];
      e->subint = p[1];
      e->msg_no = p[2];
      break;
    case FN_PROCESSED:
    case FN_PROCESSED_RQ: e->msg_no = p[0]; break;
    default: memcpy(e->params, p, sizeof e->params); break;
  }
}

static int command_hook(void *ctx, sim_mslave *s, uint32_t queue, uint32_t header, uint32_t pos, double now_s) {
  struct can3741 *m = ctx;
  const uint64_t now = (uint64_t)(now_s * 1e9);
  /* The top bit tells the two kinds of header apart: 0x0005 runs entry 5, while 0x803C is command
     60. An entry that was not registered is refused with -1. */
  if (!(header & 0x8000u)) {
    if (header >= SIM_MSLAVE_ENTRIES || !m->entry[queue][header].function) return -1;
    log_command(m, queue, header, 0, NULL);
    return (int)execute(m, queue, header, pos);
  }
  const uint32_t cmd = header & 0x7FFFu;
  if (cmd == 2) {
    registration(m, queue, pos);
    return 0;
  }
  uint32_t w[24] = {0}, n;
  int taken;
  if (is_var(cmd)) {
    n = sim_mslave_command_word(s, queue, pos);
    for (uint32_t k = 0; k < n && k < 24; ++k) w[k] = sim_mslave_command_word(s, queue, pos + 1 + k);
    /* All the words count as taken, with the length word, even when more came than the 24 that w
       holds. */
    taken = (int)n + 1;
  } else {
    const int len = fixed_len(cmd);
    if (len < 0) return -1;
    n = (uint32_t)len;
    for (uint32_t k = 0; k < n; ++k) w[k] = sim_mslave_command_word(s, queue, pos + k);
    taken = len;
  }
  /* Logged before it is carried out, so a command without any effect shows up in the log as well. */
  log_command(m, queue, header, n, w);
  board_command(m, queue, cmd, w, n, now);
  return taken;
}

/* ---- the firmware's steps ------------------------------------------------------------------ */

static void start_firmware(struct can3741 *m) {
  put(m, CAN3741_DPM_USER_MAJOR, m->fw.user[0]);
  put(m, CAN3741_DPM_USER_MINOR, m->fw.user[1]);
  put(m, CAN3741_DPM_USER_SUB, m->fw.user[2]);
  put(m, CAN3741_DPM_PART, m->fw.part);
  put(m, CAN3741_DPM_ID_LOW, m->fw.ident & 0xFFFFu);
  put(m, CAN3741_DPM_ID_HIGH, m->fw.ident >> 16);
  put(m, CAN3741_DPM_FW_VARIANT, m->dp[CAN3741_DPM_VARIANT]);
  /* Written last: once the unit sees the start word, the version and identity words are in place. */
  put(m, CAN3741_DPM_START, m->fw.version);
}

static void step(struct can3741 *m) {
  /* The work below calls out to other models, and a nested access must not run the firmware a
     second time. */
  if (m->stepping) return;
  m->stepping = 1;
  const uint64_t now = sim_clock_now();
  /* Clearing the run bit brings the module back to reset from any phase, and setting it boots
     again. The dual-port words are left as they were. */
  if (!(m->control & CAN3741_CTRL_RUN)) {
    m->phase = RESET;
  } else {
    if (m->phase == RESET) {
      m->phase = BOOTING;
      m->released_ns = now;
    }
    /* No boot time is played: one step goes from reset to started, unless the fault holds it here. */
    if (m->phase == BOOTING && !m->fw.never_boots) {
      m->phase = STARTED;
      start_firmware(m);
    }
    if (m->phase == WAIT_GO_ON && m->dp[CAN3741_DPM_GO_ON] == CAN3741_GO_ON_WORD && !m->fw.go_on_stuck) {
      sim_mslave_reset(&m->slave);
      /* Entries and channels of an earlier run go, so the unit has to register and start them
         again after each go-on. */
      memset(m->entry, 0, sizeof m->entry);
      memset(m->ch, 0, sizeof m->ch);
      m->warned = 0;
      /* The flag words as they stand count as seen; otherwise bits left from before would act as
         new sub-interrupts. */
      m->u2m_seen[0] = m->dp[CAN3741_DPM_U2M_FLAG];
      m->u2m_seen[1] = m->dp[CAN3741_DPM_U2M_FLAG + 2];
      m->time_base = 0;
      m->time_set_ns = now;
      /* The same word later carries the low half of the time count, so the go-on value must not
         stay in it. */
      put(m, CAN3741_DPM_GO_ON, 0);
      ack(m, 0);
      m->phase = RUNNING;
    }
    if (m->phase == RUNNING) {
      /* Taken before the commands, so that a newly set time already applies to the frames of this
         step. */
      unit_subints(m, now);
      sim_mslave_serve(&m->slave, (double)now / 1e9);
      bridge_frames(m, now);
      timed_sends(m, now);
      sim_can3741_uart_step(&m->uarts, m->slot, m->dp, raise_uart, m);
      if (m->dp[CAN3741_DPM_FW_VARIANT] == 1) sim_can3741_lin_step(&m->lin, now, lin_ticks, lin_reply, m);
      /* Computed from the elapsed time, so it is right however seldom step runs; put cuts it to 16
         bits and it wraps. */
      if (m->alive_period_ns) put(m, CAN3741_DPM_ALIVE, (uint32_t)((now - m->alive_from_ns) / m->alive_period_ns));
    }
  }
  m->stepping = 0;
}

static uint32_t mod_read(void *ctx, uint32_t off, unsigned width) {
  struct can3741 *m = ctx;
  (void)width;
  step(m);
  /* The booted bit comes from the phase and not from what the unit wrote; mod_write drops it from
     the value. */
  if (off == SIM_CAN3741_CONTROL)
    return (m->control & ~CAN3741_CTRL_BOOTED) | (m->phase >= STARTED ? CAN3741_CTRL_BOOTED : 0u);
  /* Each 16-bit word takes four bytes of the window: offset 0x10 is word 4. Offsets beyond the
     memory read as 0xFFFF. */
  return off / 4 < SIM_CAN3741_WORDS ? m->dp[off / 4] : 0xFFFFu;
}

static void mod_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct can3741 *m = ctx;
  (void)width;
  if (off == SIM_CAN3741_CONTROL) {
    m->control = value & ~CAN3741_CTRL_BOOTED;
  } else if (off / 4 < SIM_CAN3741_WORDS) {
    const uint32_t w = off / 4;
    m->dp[w] = (uint16_t)value;
    /* A full log stores no more, while the count goes on and the readers limit it. */
    if (m->write_count < WRITE_LOG) {
      m->writes[m->write_count][0] = w;
      m->writes[m->write_count][1] = value & 0xFFFFu;
    }
    m->write_count++;
    /* The unit took the start word back: the firmware waits for the go-on word. */
    if (w == CAN3741_DPM_START && value == 0 && m->phase == STARTED) m->phase = WAIT_GO_ON;
  }
  /* Runs after the value is stored, so the firmware has already reacted when the unit's write
     returns. */
  step(m);
}

static const sim_vt3741_module_ops can_ops = {mod_read, mod_write};

/* ---- set-up and test seams ------------------------------------------------------------------ */

static unsigned first_line(unsigned slot) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  uint32_t map = (io[ZPR_VT3741_IO_MAP_LO + slot] & 0xFFu) | (io[ZPR_VT3741_IO_MAP_MID + slot] & 0xFFu) << 8;
  if (sim_vt3741_newer()) map |= (uint32_t)(io[ZPR_VT3741_IO_MAP_HI + slot] & 0xFFu) << 16;
  return map ? (unsigned)__builtin_ctz(map) + 1u : 0u;
}

int sim_can3741_set(unsigned slot, const struct sim_can3741_firmware *fw) {
  if (slot >= SLOTS) return -1;
  if (!mods[slot]) {
    void *p = mmap(NULL, sizeof *mods[slot], PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    mods[slot] = p;
  }
  struct can3741 *m = mods[slot];
  sim_vt3741_module_attach(slot, NULL, NULL);
  /* Carried over the wipe because only sim_can3741_start sets it; a test that fits the slot anew
     keeps its bridge. */
  const int bridged = m->bridged;
  memset(m, 0, sizeof *m);
  m->bridged = bridged;
  m->slot = slot;
  m->line = first_line(slot);
  if (fw) m->fw = *fw;
  else m->fw.version = 2u << 11 | 9u << 7 | 1u;
  sim_mslave_init(&m->slave, &slave_ops, m, 0, CAN3741_CHANNELS, CAN3741_RING, 2, 2);
  sim_can3741_uart_reset(&m->uarts);
  /* Without pseudo-terminals the fitting still goes on, and only the log tells of it. */
  if (sim_can3741_uart_lines(slot) != 0)
    sim_log("VT3741 CAN module: no pseudo-terminals for the UARTs of slot %u", slot);
  m->slave.script.ack_state = m->fw.ack_state;
  m->slave.command_hook = command_hook;
  m->slave.hook_ctx = m;
  return sim_vt3741_module_attach(slot, &can_ops, m);
}

void sim_can3741_start(void) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  const char *faults = getenv("ZPR_SIM_CAN3741");
  char why[256];
  uint32_t slots = 0, named = 0;
  /* A first pass without a slot of its own checks the text and collects the slots it names; the
     pass for each fitted slot then reads that slot's faults. */
  if (sim_can3741_faults(faults, SLOTS, NULL, &named, why, sizeof why) != 0) sim_fatal(why);
  for (unsigned slot = 0; slot < SLOTS; ++slot) {
    if ((io[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) != 64 || io[ZPR_VT3741_IO_VARIANT + slot] != 1) continue;
    struct sim_can3741_firmware fw = {.version = 2u << 11 | 9u << 7 | 1u};
    sim_can3741_faults(faults, slot, &fw, NULL, NULL, 0);
    if (sim_can3741_set(slot, &fw) != 0) sim_fatal("VT3741 CAN module: no memory for the model");
    slots |= 1u << slot;
  }
  /* A fault for a slot without the module stops the start, because it would otherwise do nothing
     unnoticed. With 0x24 named and 0x04 fitted, slot 5 is reported. */
  if (named & ~slots) {
    snprintf(why, sizeof why, "ZPR_SIM_CAN3741 names slot %u, which holds no CAN module",
             (unsigned)__builtin_ctz(named & ~slots));
    sim_fatal(why);
  }
  if (!slots) return;
  /* The modules work without the bridge, so a failure is logged and bridged stays 0. */
  if (sim_vt6442_bridge_start(slots) < 0) {
    sim_log("VT3741 CAN module: the socketcand bridge cannot listen");
    return;
  }
  for (unsigned slot = 0; slot < SLOTS; ++slot)
    if (slots >> slot & 1u) mods[slot]->bridged = 1;
}

static struct can3741 *mod(unsigned slot) { return slot < SLOTS ? mods[slot] : NULL; }

volatile uint16_t *sim_can3741_dpm(unsigned slot) { return mod(slot) ? mod(slot)->dp : NULL; }
uint32_t sim_can3741_control(unsigned slot) { return mod(slot) ? mod(slot)->control : 0; }

unsigned sim_can3741_writes(unsigned slot, uint32_t (*out)[2], unsigned max) {
  struct can3741 *m = mod(slot);
  if (!m) return 0;
  unsigned n = m->write_count < WRITE_LOG ? m->write_count : WRITE_LOG;
  for (unsigned k = 0; k < n && k < max; ++k) {
    out[k][0] = m->writes[k][0];
    out[k][1] = m->writes[k][1];
  }
  /* The number copied, limited by the log and by max, and not the number of writes made. */
  return n < max ? n : max;
}

unsigned sim_can3741_commands(unsigned slot, struct sim_can3741_command *out, unsigned max) {
  struct can3741 *m = mod(slot);
  if (!m) return 0;
  step(m);
  const unsigned held = m->cmd_count < SIM_CAN3741_LOG ? m->cmd_count : SIM_CAN3741_LOG;
  unsigned k = 0;
  /* Starts at the oldest command still held, so the output is in order also after the ring has
     wrapped. */
  for (; k < held && k < max; ++k) out[k] = m->cmds[(m->cmd_count - held + k) % SIM_CAN3741_LOG];
  return k;
}

void sim_can3741_log_clear(unsigned slot) {
  struct can3741 *m = mod(slot);
  if (!m) return;
  /* Resetting the counts is enough, as the readers look at nothing beyond them. The lost and
     warning counters stay. */
  m->write_count = m->cmd_count = m->sent_count = 0;
}

uint64_t sim_can3741_time(unsigned slot) {
  struct can3741 *m = mod(slot);
  return m ? ticks_at(m, sim_clock_now()) : 0;
}

int sim_can3741_receive(unsigned slot, unsigned channel, const struct sim_can3741_frame *f) {
  struct can3741 *m = mod(slot);
  /* The channel is tested before step runs, so a start command must have been served by an earlier
     access. */
  if (!m || channel >= CAN_CHANNELS || !f || !m->ch[channel].started) return -1;
  step(m);
  const uint64_t now = sim_clock_now();
  struct channel *c = &m->ch[channel];
  const uint64_t start = c->bus_free_ns > now ? c->bus_free_ns : now;
  c->bus_free_ns = start + frame_bits(f) * bit_ns(c);
  deliver(m, channel, f, ticks_at(m, c->bus_free_ns), c->bus_free_ns);
  /* Success means that the frame was on the wire, not that a message took it. */
  return 0;
}

/* Returns the frames the module itself sent, oldest first. Frames from sim_can3741_receive or the
   bridge's clients are not among them, and channels may be NULL. */
unsigned sim_can3741_sent(unsigned slot, unsigned *channels, struct sim_can3741_frame *out, unsigned max) {
  struct can3741 *m = mod(slot);
  if (!m) return 0;
  step(m);
  const unsigned held = m->sent_count < SIM_CAN3741_LOG ? m->sent_count : SIM_CAN3741_LOG;
  unsigned k = 0;
  for (; k < held && k < max; ++k) {
    const unsigned at = (m->sent_count - held + k) % SIM_CAN3741_LOG;
    out[k] = m->sent[at];
    if (channels) channels[k] = m->sent_channel[at];
  }
  return k;
}

/* Returns 0 when raised, 1 while the last one is unacknowledged, and -1 for a number above 31 or
   an unfitted slot. */
int sim_can3741_subint(unsigned slot, unsigned n) { return mod(slot) ? raise_subint(mod(slot), n) : -1; }
uint32_t sim_can3741_lost(unsigned slot) { return mod(slot) ? mod(slot)->lost : 0; }
uint32_t sim_can3741_warnings(unsigned slot) { return mod(slot) ? mod(slot)->warnings : 0; }

const char *sim_can3741_uart_pty(unsigned slot, unsigned uart) {
  sim_ser16550 *u = sim_can3741_uart_line(slot, uart);
  return u ? sim_ser16550_pty(u) : NULL;
}
sim_ser16550 *sim_can3741_uart(unsigned slot, unsigned uart) { return sim_can3741_uart_line(slot, uart); }
void sim_can3741_uart_silent(unsigned slot, int silent) {
  if (mod(slot)) mod(slot)->uarts.silent = silent != 0;
}
void sim_can3741_uart_steal(unsigned slot, unsigned uart, unsigned steps) {
  if (mod(slot)) sim_can3741_uarts_steal(&mod(slot)->uarts, uart, steps);
}
void sim_can3741_uart_hold(unsigned slot, unsigned uart, int held) {
  if (mod(slot)) sim_can3741_uart_stuck(&mod(slot)->uarts, uart, held);
}

/* Puts a record into the ring directly, past the entry's state and the overflow report: a full
   ring returns -1 and moves neither the lost nor the warning count. */
int sim_can3741_record(unsigned slot, unsigned queue, unsigned entry, unsigned n, const uint32_t *words) {
  struct can3741 *m = mod(slot);
  if (!m || queue >= QUEUES) return -1;
  return sim_mslave_put_record(&m->slave, queue, entry, 1, n, words) ? 0 : -1;
}

int sim_can3741_lin_bus(unsigned slot, const char *path) {
  struct can3741 *m = mod(slot);
  if (!m) return -1;
  /* One table serves whichever slot is named, so each load goes over the one before. A NULL path
     takes the bus away. */
  static struct sim_vt6450_bus bus;
  if (path && sim_vt6450_bus_load(&bus, path) != 0) return -1;
  sim_can3741_lin_set(&m->lin, path ? &bus : NULL, sim_clock_now());
  return 0;
}
