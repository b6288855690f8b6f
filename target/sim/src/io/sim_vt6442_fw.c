/* The CAN side of the VT6442 firmware stand-in (see sim_vt6442_fw.h). */
#include "sim_vt6442_fw.h"

#include <string.h>

#define FN_TX 23u
#define FN_RM 26u
#define FN_RX 30u
#define FN_RQTX 33u
#define FN_RQRX 61u
#define FN_PROCESSED 43u
#define FN_PROCESSED_RQRX 69u
#define FN_RAM_READ 21u
#define FN_RAM_WRITE 22u
#define FN_SERVICE 101u
#define FN_SERVICE_RAW 42u
#define QUEUE_SERVICES 6u
#define DP_TXQUEUE_LEVEL 8080u
/* These four bits of an entry's flags choose what its records carry. record_of lays the chosen
   parts out in a fixed order, identifier, time, delay, data, which is not the order of the bits. */
#define REC_DATA 1u
#define REC_ID 2u
#define REC_TIME 4u
#define REC_DELAY 16u
#define BUFFERWARN 31u
/* One tick is 80 ns, so the board's timer runs at 12,500,000 ticks a second and 12,500 ticks make
   1 ms. */
#define NS_PER_TICK 80u

/* The callbacks, their context, the backlog storage and the wiring belong to the board around the
   firmware, so they are carried over the memset. Entries, channel states, delayed sends and the
   timer base are wiped. Old records stay in the backlog storage, but with its heads and counts at
   0 nothing reaches them. */
void vt6442_fw_reset(struct vt6442_fw *fw, sim_mslave *slave) {
  void (*on_transmit)(void *, uint32_t, const struct sim_vt6442_frame *, uint64_t) = fw->on_transmit;
  int (*raise)(void *, unsigned) = fw->raise;
  void (*word)(void *, uint32_t, uint32_t) = fw->word;
  void (*on_error)(void *, uint32_t, int, uint64_t) = fw->on_error;
  void *ctx = fw->ctx;
  struct vt6442_fw_record(*backlog)[VT6442_FW_BACKLOG] = fw->backlog;
  uint32_t wire[VT6442_FW_CHANNELS];
  memcpy(wire, fw->wire, sizeof wire);
  memset(fw, 0, sizeof *fw);
  fw->slave = slave;
  fw->on_transmit = on_transmit;
  fw->raise = raise;
  fw->word = word;
  fw->on_error = on_error;
  fw->ctx = ctx;
  fw->backlog = backlog;
  memcpy(fw->wire, wire, sizeof wire);
}

/* now_ns must not lie before the last sync, since the subtraction is unsigned. With a base of 1000
   ticks, 800 ns after the sync gives 1010; a part of a tick is cut off. */
uint64_t vt6442_fw_ticks(const struct vt6442_fw *fw, uint64_t now_ns) {
  return fw->timer_base + (now_ns - fw->synced_at_ns) / NS_PER_TICK;
}

/* Both values change together: the base is the tick count that was true at exactly synced_at_ns,
   and vt6442_fw_receive uses the same pair to turn ticks back into nanoseconds. */
void vt6442_fw_sync(struct vt6442_fw *fw, uint64_t ticks, uint64_t now_ns) {
  fw->timer_base = ticks;
  fw->synced_at_ns = now_ns;
}

/* Start and repetition are in ticks. Both 0 means the entry sends on command alone; start 0 with a
   repetition sends first at the next step; a start without a repetition sends once. A repetition
   of 12,500 becomes 1,000,000 ns. */
static void schedule(struct vt6442_fw_entry *e, uint32_t start, uint32_t repetition, uint64_t now_ns) {
  e->timed = start != 0 || repetition != 0;
  e->next_ns = now_ns + (uint64_t)start * NS_PER_TICK;
  e->repetition_ns = (uint64_t)repetition * NS_PER_TICK;
}

/* A block holds the entry number, the function, the parameter count and then the parameters. Entry
   0 is refused, as are a number or queue out of range and a block under three words. Registering
   again clears the entry first, so its written data, processed count and sleep state start over. */
void vt6442_fw_register(struct vt6442_fw *fw, uint32_t queue, const uint32_t *block, uint32_t n, uint64_t now_ns) {
  if (queue >= VT6442_FW_ENTRY_QUEUES || n < 3 || block[0] == 0 || block[0] >= VT6442_FW_ENTRIES) return;
  struct vt6442_fw_entry *e = &fw->entry[queue][block[0]];
  memset(e, 0, sizeof *e);
  e->function = block[1];
  /* The count in the block is not taken on its word: np is cut to the words really present, and
     each branch below checks np before it reads its parameters. */
  const uint32_t *p = block + 3, np = n - 3 < block[2] ? n - 3 : block[2];
  if ((e->function == FN_TX || e->function == FN_RX || e->function == FN_RM) && np >= 6) {
    e->channel = p[0];
    e->id = p[1];
    e->format = p[2];
    e->flags = p[3];
    e->subint = p[4];
    e->msg_no = p[5];
    /* TX: start, repetition and time-out ticks follow */
    if (e->function == FN_TX && np >= 8) schedule(e, p[6], p[7], now_ns);
  } else if (e->function == FN_RQTX && np >= 11) {
    /* channel, identifier, format, start, repetition, time-out, flags, 0, sub-interrupt, 0, number */
    e->channel = p[0];
    e->id = p[1];
    e->format = p[2];
    e->flags = p[6];
    e->subint = p[8];
    e->msg_no = p[10];
    schedule(e, p[3], p[4], now_ns);
  } else if ((e->function == FN_RAM_READ || e->function == FN_RAM_WRITE) && np >= 2) {
    e->address = p[0];
    e->count = p[1];
  } else if ((e->function == FN_SERVICE || e->function == FN_SERVICE_RAW) && np >= 2) {
    e->channel = p[0];
    e->select = p[1];
  } else if ((e->function == FN_PROCESSED || e->function == FN_PROCESSED_RQRX) && np >= 2) {
    e->msg_no = p[1]; /* p[0] carries nothing */
  } else if (e->function == FN_RQRX && np >= 3) {
    /* flags, sub-interrupt, number: the rest is its request's */
    e->flags = p[0];
    e->subint = p[1];
    e->msg_no = p[2];
    /* This value matches no real channel, so an answer entry without a request receives nothing.
       The search runs just once, here, so the RQTX entry with the same message number has to be
       registered before this one. */
    e->channel = VT6442_FW_CHANNELS; /* none until its request is found */
    for (uint32_t q = 0; q < VT6442_FW_QUEUES; ++q)
      for (uint32_t k = 1; k < VT6442_FW_ENTRIES; ++k) {
        const struct vt6442_fw_entry *r = &fw->entry[q][k];
        if (r->function != FN_RQTX || r->msg_no != e->msg_no) continue;
        e->channel = r->channel;
        e->id = r->id;
        e->format = r->format;
      }
  }
}

/* ---- records ------------------------------------------------------------------------------ */

static uint32_t record_of(const struct vt6442_fw_entry *e, const struct sim_vt6442_frame *f, uint64_t ticks,
                          uint32_t *w) {
  /* Returns the number of words written, at most seven: one for the identifier, two for the time,
     one for the delay and three for the data. No flags give 0, which transmit takes as no
     confirmation wanted. */
  uint32_t n = 0;
  if (e->flags & REC_ID) w[n++] = (f->id & 0x1FFFFFFFu) | (f->ext ? 1u << 29 : 0u);
  if (e->flags & REC_TIME) {
    /* The time is split after 31 bits, not 32, so the low word's top bit stays clear: 0x80000005
       ticks become 5 and 1. */
    w[n++] = (uint32_t)(ticks & 0x7FFFFFFFu);
    w[n++] = (uint32_t)(ticks >> 31);
  }
  if (e->flags & REC_DELAY) w[n++] = 0;
  if (e->flags & REC_DATA) {
    w[n++] = f->dlc;
    uint32_t d[2] = {0, 0};
    /* Byte 0 goes into the lowest bits: the data 11 22 33 44 55 (hex) becomes 0x44332211 and
       0x00000055. transmit unpacks its data words in the same order. */
    for (uint32_t k = 0; k < 8 && k < f->dlc; ++k) d[k / 4] |= (uint32_t)f->data[k] << (8 * (k % 4));
    w[n++] = d[0];
    w[n++] = d[1];
  }
  return n;
}

/* The warning names the queue in channel 0's state cell; the master reads and clears it. */
static void warn(struct vt6442_fw *fw, uint32_t queue) {
  if (!fw->raise) return;
  const uint32_t cell = sim_mslave_state_cell(fw->slave, 0);
  const uint32_t old = fw->slave->ops.read(fw->slave->ctx, cell);
  fw->slave->ops.write(fw->slave->ctx, cell, queue);
  /* If the interrupt is not accepted, the cell gets its old value back, so that it does not name a
     queue for a warning that was never raised. */
  if (fw->raise(fw->ctx, BUFFERWARN) != 0) fw->slave->ops.write(fw->slave->ctx, cell, old);
}

/* Records keep their order: a new one waits behind the backlog of its queue. */
static void put(struct vt6442_fw *fw, uint32_t queue, uint32_t entry, uint32_t n, const uint32_t *w) {
  /* The direct way is open only while nothing waits for this queue; otherwise a new record could
     overtake older ones as soon as the master frees some room. */
  if (fw->backlog_count[queue] == 0 && sim_mslave_put_record(fw->slave, queue, entry, 1, n, w)) return;
  if (!fw->backlog || fw->backlog_count[queue] == VT6442_FW_BACKLOG) {
    fw->lost++;
    return;
  }
  struct vt6442_fw_record *r =
      &fw->backlog[queue][(fw->backlog_head[queue] + fw->backlog_count[queue]) % VT6442_FW_BACKLOG];
  r->entry = entry;
  r->n = n;
  memcpy(r->words, w, n * sizeof *w);
  /* The first record to wait raises the warning and later ones join silently. vt6442_fw_step
     repeats the warning for as long as records remain. */
  if (fw->backlog_count[queue]++ == 0) warn(fw, queue);
}

static void queue_levels(struct vt6442_fw *fw, uint64_t now_ns);
static void transmit(struct vt6442_fw *fw, uint32_t queue, uint32_t number, uint32_t id, uint32_t len,
                     const uint32_t *data, uint32_t rtr, uint64_t now_ns);

#define TIMED_PER_STEP 4096u /* a clock that jumps far does not hold the board up for long */

/* TX entries send their written data, RQTX entries a remote frame, each at its time. */
static void timed_sends(struct vt6442_fw *fw, uint64_t now_ns) {
  for (uint32_t q = 0; q < VT6442_FW_QUEUES; ++q)
    for (uint32_t k = 1; k < VT6442_FW_ENTRIES; ++k) {
      struct vt6442_fw_entry *e = &fw->entry[q][k];
      if ((e->function != FN_TX && e->function != FN_RQTX) || e->asleep) continue;
      /* A step may cover several periods, and each missed one is sent with its own due time: next
         1000, repetition 400 and now 2000 send at 1000, 1400 and 1800 and leave 2200. When the
         limit ends the loop early, the remaining times stay due for the next step. */
      for (uint32_t n = 0; e->timed && e->next_ns <= now_ns && n < TIMED_PER_STEP; ++n) {
        const uint64_t at = e->next_ns;
        /* The next time counts from the due time, not from now, so late steps cause no drift. It
           advances whether or not transmit sends: a bus-off channel uses up its times without a
           frame. */
        e->next_ns = at + e->repetition_ns;
        e->timed = e->repetition_ns != 0;
        if (e->function == FN_TX) transmit(fw, q, k, e->id, e->dlc, e->data, 0, at);
        else transmit(fw, q, k, e->id, 0, NULL, 1, at);
      }
    }
}

/* A send with a delay goes out when its time has come (at once when too many wait). */
static void send_after(struct vt6442_fw *fw, uint32_t queue, uint32_t number, uint32_t id, uint32_t len,
                       const uint32_t *data, uint32_t rtr, uint32_t delay_ticks, uint64_t now_ns) {
  if (!delay_ticks || fw->delayed_count == VT6442_FW_DELAYED) {
    transmit(fw, queue, number, id, len, data, rtr, now_ns);
    return;
  }
  struct vt6442_fw_delayed *d = &fw->delayed[fw->delayed_count++];
  *d = (struct vt6442_fw_delayed){now_ns + (uint64_t)delay_ticks * NS_PER_TICK, queue, number, id, len, rtr, {0, 0}};
  /* The caller's words belong to a command that is over by the time the frame goes out, so the
     entry keeps its own copy. */
  if (data) memcpy(d->data, data, sizeof d->data);
}

/* Due delayed sends, earliest first. */
static void delayed_sends(struct vt6442_fw *fw, uint64_t now_ns) {
  for (;;) {
    /* An index equal to the count stands for "none found". The comparison below is strict, so
       among sends with the same due time the one entered first goes first. */
    uint32_t first = fw->delayed_count;
    for (uint32_t i = 0; i < fw->delayed_count; ++i)
      if (fw->delayed[i].due_ns <= now_ns &&
          (first == fw->delayed_count || fw->delayed[i].due_ns < fw->delayed[first].due_ns))
        first = i;
    if (first == fw->delayed_count) return;
    /* The entry is copied out before the memmove closes the gap over it; transmit then gets the
       copy, with the due time rather than the time of this step. */
    const struct vt6442_fw_delayed d = fw->delayed[first];
    memmove(&fw->delayed[first], &fw->delayed[first + 1], (fw->delayed_count - first - 1) * sizeof d);
    fw->delayed_count--;
    transmit(fw, d.queue, d.number, d.id, d.len, d.data, d.rtr, d.due_ns);
  }
}

/* The board calls this as its clock advances. Sends come before the bus-off recovery, so a frame
   due in the very step that brings its channel back is still dropped. The backlog is drained last,
   after this step's sends have added their confirmations. */
void vt6442_fw_step(struct vt6442_fw *fw, uint64_t now_ns) {
  delayed_sends(fw, now_ns);
  timed_sends(fw, now_ns);
  queue_levels(fw, now_ns);
  for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c) {
    struct vt6442_fw_channel *ch = &fw->ch[c];
    /* A recovery time of 0 means that nobody has asked for the channel back, so it stays bus-off
       until command 47 sets one. */
    if (ch->state == VT6442_FW_BUS_OFF && ch->recover_at_ns && now_ns >= ch->recover_at_ns) {
      ch->state = VT6442_FW_ACTIVE;
      ch->tec = ch->rec = 0;
      ch->recover_at_ns = 0;
    }
  }
  for (uint32_t q = 0; q < VT6442_FW_QUEUES; ++q) {
    if (!fw->backlog_count[q]) continue;
    while (fw->backlog_count[q]) {
      const struct vt6442_fw_record *r = &fw->backlog[q][fw->backlog_head[q]];
      /* The first record refused ends the drain for this queue; trying the ones behind it would
         break their order. */
      if (!sim_mslave_put_record(fw->slave, q, r->entry, 1, r->n, r->words)) break;
      fw->backlog_head[q] = (fw->backlog_head[q] + 1) % VT6442_FW_BACKLOG;
      fw->backlog_count[q]--;
    }
    if (fw->backlog_count[q]) warn(fw, q); /* still full after a drain: again */
  }
}


/* Offers a frame to every registered entry, so several entries may each take the same one.
   Channel, identifier and format must all match: a standard and an extended frame with equal
   numbers are different messages. Data frames suit RX and RQRX entries, remote frames RM entries. */
void vt6442_fw_receive(struct vt6442_fw *fw, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t ticks) {
  if (channel < VT6442_FW_CHANNELS) fw->ch[channel].received++;
  const uint32_t takes = f->rtr ? FN_RM : FN_RX;
  for (uint32_t q = 0; q < VT6442_FW_QUEUES; ++q)
    for (uint32_t k = 1; k < VT6442_FW_ENTRIES; ++k) {
      const struct vt6442_fw_entry *e = &fw->entry[q][k];
      const int wanted = e->function == takes || (!f->rtr && e->function == FN_RQRX);
      if (!wanted || e->asleep || e->channel != channel || e->id != f->id || e->format != f->ext) continue;
      /* transmit wants nanoseconds, so the ticks are converted back with the inverse of
         vt6442_fw_ticks: base 1000, synced at 5000 ns and 1010 ticks give 5800 ns. The answer is a
         data frame, which triggers no further send, so the recursion through transmit ends there. */
      if (f->rtr) {
        /* A remote message answers with its data once the request is through. */
        transmit(fw, q, k, e->id, e->dlc, e->data, 0, fw->synced_at_ns + (ticks - fw->timer_base) * NS_PER_TICK);
        continue;
      }
      uint32_t w[VT6442_FW_RECORD];
      const uint32_t n = record_of(e, f, ticks, w);
      put(fw, q, k, n, w);
      fw->entry[q][k].processed++;
      fw->entry[q][k].processed_ticks = ticks;
    }
}

/* Answers with three words: the count, then the time of the last frame, split after 31 bits as in
   a record. An unknown message number gives three zeros. */
static void processed_answer(struct vt6442_fw *fw, uint32_t entry, const struct vt6442_fw_entry *n) {
  uint32_t count = 0;
  uint64_t ticks = 0;
  for (uint32_t q = 0; q < VT6442_FW_QUEUES; ++q)
    for (uint32_t k = 1; k < VT6442_FW_ENTRIES; ++k) {
      const struct vt6442_fw_entry *e = &fw->entry[q][k];
      const int rqrx = e->function == FN_RQRX;
      /* A request and its answer entry share one message number, so the function asked for decides
         between them: FN_PROCESSED_RQRX reads the RQRX entry, FN_PROCESSED the other kind. */
      if (!e->function || e->msg_no != n->msg_no || rqrx != (n->function == FN_PROCESSED_RQRX)) continue;
      count = e->processed;
      ticks = e->processed_ticks;
    }
  const uint32_t w[3] = {count, (uint32_t)(ticks & 0x7FFFFFFFu), (uint32_t)(ticks >> 31)};
  (void)sim_mslave_put_record(fw->slave, QUEUE_SERVICES, entry, 1, 3, w);
}

static double bit_rate(const struct vt6442_fw_channel *c);

/* The controller's status word (bit 7 bus-off, bit 6 error passive) and its counters
 * (TEC low byte, REC next), then the values the service asked for (see the header). */
static void service_answer(struct vt6442_fw *fw, uint32_t entry, const struct vt6442_fw_entry *s) {
  if (s->channel >= VT6442_FW_CHANNELS) return;
  const struct vt6442_fw_channel *c = &fw->ch[s->channel];
  uint32_t w[24], n = 0;
  w[n++] = c->state == VT6442_FW_BUS_OFF ? 0x80u : c->state == VT6442_FW_PASSIVE ? 0x40u : 0u;
  /* Each counter is held to 255 to fit its byte, because the transmit counter passes that on the
     way to bus-off: 256 and a receive counter of 5 give 0x05FF. */
  w[n++] = (c->tec > 255 ? 255 : c->tec) | (c->rec > 255 ? 255 : c->rec) << 8;
  if (s->function == FN_SERVICE) {
    /* Each set bit of select that is listed here adds one word, lowest bit first: select 0x12 adds
       the transmit error counter and then the number of received frames. Listed bits from 8 up add
       a 0, which keeps the words after them in place. */
    static const uint8_t bits[18] = {1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 24};
    const uint32_t value[8] = {0, c->tec, c->rec, c->sent, c->received, c->errors, c->state, (uint32_t)bit_rate(c)};
    for (uint32_t k = 0; k < 18; ++k)
      if (s->select >> bits[k] & 1u) w[n++] = bits[k] < 8 ? value[bits[k]] : 0;
    if (s->select >> 25 & 1u) {
      w[n++] = c->sent & 0xFFFFu;
      w[n++] = c->received & 0xFFFFu;
    }
  }
  (void)sim_mslave_put_record(fw->slave, QUEUE_SERVICES, entry, 1, n, w);
}

/* Returns how many command words from pos on the entry has used up: the count for a RAM write, 0
   for everything else. A RAM write works from any entry queue; the services answer only in their
   own queue, and a bad queue or entry number does nothing. */
uint32_t vt6442_fw_execute(struct vt6442_fw *fw, uint32_t queue, uint32_t entry, uint32_t pos) {
  if (queue >= VT6442_FW_ENTRY_QUEUES || entry == 0 || entry >= VT6442_FW_ENTRIES) return 0;
  const struct vt6442_fw_entry *e = &fw->entry[queue][entry];
  /* Words beyond the data RAM read as 0; written there, they are dropped. */
  if (e->function == FN_RAM_WRITE) {
    for (uint32_t k = 0; k < e->count; ++k) {
      const uint32_t v = sim_mslave_command_word(fw->slave, queue, pos + k);
      /* The offset is compared with the room left behind the address instead of adding the two,
         since a large address could make the sum wrap around to a valid index. */
      if (e->address < VT6442_FW_RAM && k < VT6442_FW_RAM - e->address) fw->ram[e->address + k] = v;
    }
    return e->count;
  }
  if (queue != QUEUE_SERVICES) return 0;
  if (e->function == FN_PROCESSED || e->function == FN_PROCESSED_RQRX) processed_answer(fw, entry, e);
  if (e->function == FN_SERVICE || e->function == FN_SERVICE_RAW) service_answer(fw, entry, e);
  /* A read longer than the whole RAM gets no answer, because the buffer for the record holds just
     that many words. */
  if (e->function == FN_RAM_READ && e->count <= VT6442_FW_RAM) {
    uint32_t w[VT6442_FW_RAM];
    for (uint32_t k = 0; k < e->count; ++k)
      w[k] = e->address < VT6442_FW_RAM && k < VT6442_FW_RAM - e->address ? fw->ram[e->address + k] : 0;
    (void)sim_mslave_put_record(fw->slave, QUEUE_SERVICES, entry, 1, e->count, w);
  }
  return 0;
}

/* ---- sending ------------------------------------------------------------------------------- */

static double bit_rate(const struct vt6442_fw_channel *c) {
  /* Bit rate from the timing registers: a clock above 10 MHz is halved, then divided by the
     prescaler and by the bit's time quanta. 16 MHz with btr0 0x00 and btr1 0x14 gives 16,000,000 /
     (2 * 1 * 8) = 1 Mbit/s. A channel without a clock has rate 0; its frames take no time and
     clash with nobody. */
  const double k = c->clock <= 10000000u ? 1.0 : 2.0;
  const double d = k * (double)((c->btr0 & 0x3Fu) + 1u) * (double)(((c->btr1 >> 4) & 7u) + (c->btr1 & 0xFu) + 3u);
  return c->clock && d > 0 ? (double)c->clock / d : 0.0;
}

/* Bits of a data frame without stuffing, from start of frame to the end of its interframe space. */
static uint32_t frame_bits(const struct sim_vt6442_frame *f) { return (f->ext ? 67u : 47u) + 8u * f->dlc; }

static void count_success(struct vt6442_fw_channel *c, int transmitter);

/* A frame from a node outside the board goes on the channel's wire like one of the board's
 * own: every controller on it that is not bus-off takes it. */
uint64_t vt6442_fw_arrive(struct vt6442_fw *fw, uint32_t channel, const struct sim_vt6442_frame *f, uint64_t now_ns) {
  if (channel >= VT6442_FW_CHANNELS) return 0;
  const double rate = bit_rate(&fw->ch[channel]);
  /* The frame waits for the wire if an earlier one still occupies it. At 500 kbit/s a standard
     frame with 8 bytes has 47 + 64 = 111 bits and takes 222 us; the ticks returned are those of
     its end. */
  const uint64_t start = fw->bus_free_ns[channel] > now_ns ? fw->bus_free_ns[channel] : now_ns;
  const uint64_t end = start + (rate > 0 ? (uint64_t)((double)frame_bits(f) * 1e9 / rate) : 0);
  fw->bus_free_ns[channel] = end;
  const uint64_t ticks = vt6442_fw_ticks(fw, end);
  for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
    if ((c == channel || (fw->wire[channel] >> c & 1u)) && fw->ch[c].state != VT6442_FW_BUS_OFF) {
      count_success(&fw->ch[c], 0);
      vt6442_fw_receive(fw, c, f, ticks);
    }
  return ticks;
}

int vt6442_fw_bus_free(const struct vt6442_fw *fw, uint32_t channel, uint64_t now_ns) {
  return channel < VT6442_FW_CHANNELS && fw->bus_free_ns[channel] <= now_ns;
}

#define DP_FT_ERRORS 8136u
/* Bus-off needs a counter above its limit, so 256, while error passive starts at exactly 128. */
#define BUSOFF_LIMIT 255u
#define PASSIVE_LIMIT 128u
#define ERROR_FRAME_BITS 20u /* error flag, its echo and the delimiter */

/* Each channel has two words, its error count and the complement of it, so channel 1 writes 8138
   and 8139. */
static void counters_out(struct vt6442_fw *fw, uint32_t channel) {
  if (!fw->word) return;
  fw->word(fw->ctx, DP_FT_ERRORS + 2 * channel, fw->ch[channel].errors);
  fw->word(fw->ctx, DP_FT_ERRORS + 2 * channel + 1, ~fw->ch[channel].errors);
}

/* Clearing the recovery time keeps the channel off until it is asked back. The callback's third
   argument is 1 here and 0 for a destroyed frame. The interrupt needs command 84 beforehand and a
   sub-interrupt that is not negative. */
static void bus_off(struct vt6442_fw *fw, uint32_t channel) {
  struct vt6442_fw_channel *c = &fw->ch[channel];
  c->state = VT6442_FW_BUS_OFF;
  c->recover_at_ns = 0;
  if (fw->on_error) fw->on_error(fw->ctx, channel, 1, vt6442_fw_ticks(fw, fw->bus_free_ns[channel]));
  if (c->busoff_notify && c->busoff_subint >= 0 && fw->raise) (void)fw->raise(fw->ctx, (unsigned)c->busoff_subint);
}

/* A failed send costs 8 and a failed reception 1, so a sender starting at 0 turns passive after 16
   errors and bus-off after 32. Bus-off is tested first and looks at the transmit counter alone: a
   receiver can become passive at worst. */
static void count_error(struct vt6442_fw *fw, uint32_t channel, int transmitter) {
  struct vt6442_fw_channel *c = &fw->ch[channel];
  c->errors++;
  if (transmitter) c->tec += 8;
  else if (c->rec < 255) c->rec += 1;
  if (c->state != VT6442_FW_BUS_OFF && c->tec > BUSOFF_LIMIT) bus_off(fw, channel);
  else if (c->state == VT6442_FW_ACTIVE && (c->tec >= PASSIVE_LIMIT || c->rec >= PASSIVE_LIMIT))
    c->state = VT6442_FW_PASSIVE;
  counters_out(fw, channel);
}

static void count_success(struct vt6442_fw_channel *c, int transmitter) {
  if (transmitter && c->tec) c->tec--;
  if (!transmitter && c->rec) c->rec--;
  /* Both counters must be below the limit again before the channel is active; a bus-off channel
     does not come back this way. */
  if (c->state == VT6442_FW_PASSIVE && c->tec < PASSIVE_LIMIT && c->rec < PASSIVE_LIMIT) c->state = VT6442_FW_ACTIVE;
}

/* Two controllers on a wire at rates more than 1 % apart read each other's bits wrongly. */
static int rates_clash(const struct vt6442_fw_channel *a, const struct vt6442_fw_channel *b) {
  /* A rate of 0 never clashes. 500 against 496 kbit/s still works, 500 against 490 does not. */
  const double x = bit_rate(a), y = bit_rate(b);
  return x > 0 && y > 0 && (x > y ? x - y : y - x) > 0.01 * (x > y ? x : y);
}

/* A frame goes out until it gets through: while a channel on the wire destroys it, each
 * attempt costs the sender 8 and the other 1, until the sender is bus-off. */
static void transmit(struct vt6442_fw *fw, uint32_t queue, uint32_t number, uint32_t id, uint32_t len,
                     const uint32_t *data, uint32_t rtr, uint64_t now_ns) {
  const struct vt6442_fw_entry *e = &fw->entry[queue][number];
  if (e->channel >= VT6442_FW_CHANNELS || e->asleep) return;
  struct vt6442_fw_channel *me = &fw->ch[e->channel];
  if (me->state == VT6442_FW_BUS_OFF) return;
  /* The identifier comes from the caller, as command 100 may replace the entry's own, while the
     format is always the entry's. A length above 8 is cut to 8, and a remote frame goes out with
     length 0. */
  struct sim_vt6442_frame f = {id, e->format, rtr, rtr ? 0 : len > 8 ? 8 : len, {0}};
  for (uint32_t k = 0; k < f.dlc && data; ++k) f.data[k] = (uint8_t)(data[k / 4] >> (8 * (k % 4)));
  const double rate = bit_rate(me);
  const uint64_t bits_ns = rate > 0 ? (uint64_t)((double)frame_bits(&f) * 1e9 / rate) : 0;
  const uint64_t error_ns = rate > 0 ? (uint64_t)(ERROR_FRAME_BITS * 1e9 / rate) : 0;
  uint64_t start = fw->bus_free_ns[e->channel] > now_ns ? fw->bus_free_ns[e->channel] : now_ns;
  /* All attempts run within this one call. The loop ends because each clash adds 8 to the sender's
     counter and nothing lowers it meanwhile. At 500 kbit/s a standard frame of 8 bytes loses half
     its 222 us plus 40 us for the error frame, 151 us per attempt. */
  for (;;) {
    int clash = 0;
    for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
      if (c != e->channel && (fw->wire[e->channel] >> c & 1u) && fw->ch[c].state != VT6442_FW_BUS_OFF &&
          rates_clash(me, &fw->ch[c])) {
        clash = 1;
        count_error(fw, c, 0);
      }
    if (!clash) break;
    if (fw->on_error) fw->on_error(fw->ctx, e->channel, 0, vt6442_fw_ticks(fw, start + bits_ns / 2));
    count_error(fw, e->channel, 1);
    start += bits_ns / 2 + error_ns; /* destroyed within the frame, then the error frame */
    if (me->state == VT6442_FW_BUS_OFF) {
      /* The frame is given up without a confirmation or a processed count, but the wire stays
         occupied until the last error frame is over. */
      fw->bus_free_ns[e->channel] = start;
      return;
    }
  }
  fw->bus_free_ns[e->channel] = start + bits_ns; /* frames on one channel follow each other */
  /* Command 105 reads this afterwards to learn when its frame leaves the transmit queue. */
  fw->last_end_ns = start + bits_ns;
  const uint64_t ticks = vt6442_fw_ticks(fw, start + bits_ns);
  fw->entry[queue][number].processed++;
  fw->entry[queue][number].processed_ticks = ticks;
  count_success(me, 1);
  me->sent++;
  if (fw->on_transmit) fw->on_transmit(fw->ctx, e->channel, &f, ticks);
  for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
    if (c != e->channel && (fw->wire[e->channel] >> c & 1u) && fw->ch[c].state != VT6442_FW_BUS_OFF) {
      count_success(&fw->ch[c], 0);
      vt6442_fw_receive(fw, c, &f, ticks);
    }
  uint32_t w[VT6442_FW_RECORD];
  const uint32_t n = record_of(e, &f, ticks, w);
  if (n) put(fw, queue, number, n, w); /* the confirmation */
}

/* The levels of the transmit queues at now: frames whose end has come leave them. */
static void queue_levels(struct vt6442_fw *fw, uint64_t now_ns) {
  for (uint32_t c = 0; c < VT6442_FW_CHANNELS; ++c)
    for (uint32_t x = 0; x < 2; ++x) {
      uint32_t kept = 0;
      for (uint32_t i = 0; i < fw->queued[c][x]; ++i)
        if (fw->queued_end[c][x][i] > now_ns) fw->queued_end[c][x][kept++] = fw->queued_end[c][x][i];
      /* Words are written when a level has fallen or a frame was just added. The flag is needed
         for the second case: queue_frame has already raised the count, so kept equals it and the
         change would go unseen. */
      if (kept == fw->queued[c][x] && !fw->queued_changed) continue;
      fw->queued[c][x] = kept;
      if (fw->word) fw->word(fw->ctx, DP_TXQUEUE_LEVEL + 2 * c + x, kept);
    }
  fw->queued_changed = 0;
}

static void queue_frame(struct vt6442_fw *fw, uint32_t queue, uint32_t number, uint64_t now_ns) {
  const struct vt6442_fw_entry *e = &fw->entry[queue][number];
  /* Command 105 sets last_end_ns to 0 before it sends, so a frame that never went out, on a
     bus-off channel for example, ends here and is not counted. The same holds for a frame that
     took no time. */
  if (e->channel >= VT6442_FW_CHANNELS || fw->last_end_ns <= now_ns) return;
  const uint32_t x = e->format ? 1u : 0u;
  /* A full list leaves the level at its maximum; the frame itself has been sent all the same. */
  if (fw->queued[e->channel][x] < VT6442_FW_TXQUEUE)
    fw->queued_end[e->channel][x][fw->queued[e->channel][x]++] = fw->last_end_ns;
  fw->queued_changed = 1;
  queue_levels(fw, now_ns);
}

static int entry_of(const struct vt6442_fw *fw, uint32_t function, uint32_t msg_no, uint32_t *queue, uint32_t *number) {
  for (uint32_t q = 0; q < VT6442_FW_QUEUES; ++q)
    for (uint32_t k = 1; k < VT6442_FW_ENTRIES; ++k)
      if (fw->entry[q][k].function == function && fw->entry[q][k].msg_no == msg_no) {
        *queue = q;
        *number = k;
        return 1;
      }
  return 0;
}

static int tx_entry(const struct vt6442_fw *fw, uint32_t msg_no, uint32_t *queue, uint32_t *number) {
  return entry_of(fw, FN_TX, msg_no, queue, number);
}

/* A message woken up keeps its timing: the times it slept through are skipped. */
static void set_asleep(struct vt6442_fw_entry *e, uint32_t asleep, uint64_t now_ns) {
  if (e->asleep && !asleep && e->timed && e->next_ns <= now_ns) {
    /* Skips ahead in whole periods and so keeps the phase: next 1000, repetition 400 and now 1900
       give 2200. A time equal to now counts as slept through. A single send whose time passed
       during the sleep is cancelled. */
    if (e->repetition_ns) e->next_ns += ((now_ns - e->next_ns) / e->repetition_ns + 1) * e->repetition_ns;
    else e->timed = 0;
  }
  e->asleep = asleep;
}

/* Message sleep and wake-up commands by kind: TX 24/25, RM 27/28, RX 31/32, RQTX 34/35,
 * RQRX 66/67. */
static int sleep_command(struct vt6442_fw *fw, uint32_t command, uint32_t msg_no, uint64_t now_ns) {
  static const uint32_t table[][3] = {
      {24, 25, FN_TX}, {27, 28, FN_RM}, {31, 32, FN_RX}, {34, 35, FN_RQTX}, {66, 67, FN_RQRX}};
  for (uint32_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    if (command != table[i][0] && command != table[i][1]) continue;
    uint32_t q = 0, number = 0;
    if (entry_of(fw, table[i][2], msg_no, &q, &number))
      set_asleep(&fw->entry[q][number], command == table[i][0], now_ns);
    /* The command counts as handled even if no entry has that message number, so vt6442_fw_command
       does not look at it again. */
    return 1;
  }
  return 0;
}

/* The meaning of w depends on the command. Each case checks n before it reads its fixed words, and
   commands that are too short, unknown or aimed at a missing message or channel are dropped
   without an answer. */
void vt6442_fw_command(struct vt6442_fw *fw, uint32_t queue, uint32_t command, const uint32_t *w, uint32_t n,
                       uint64_t now_ns) {
  (void)queue;
  uint32_t q = 0, number = 0;
  if (n >= 1 && sleep_command(fw, command, w[0], now_ns)) return;
  switch (command) {
    case 36: /* all messages of a channel asleep, or awake (37) */
    case 37:
      for (uint32_t qq = 0; n >= 1 && qq < VT6442_FW_QUEUES; ++qq)
        for (uint32_t k = 1; k < VT6442_FW_ENTRIES; ++k)
          if (fw->entry[qq][k].function && fw->entry[qq][k].channel == w[0])
            set_asleep(&fw->entry[qq][k], command == 36, now_ns);
      break;
    case 60: /* clock, btr0, btr1, bus-off sub-interrupt, channel, format */
      if (n >= 6 && w[4] < VT6442_FW_CHANNELS) {
        struct vt6442_fw_channel *c = &fw->ch[w[4]];
        c->clock = w[0];
        c->btr0 = w[1];
        c->btr1 = w[2];
        c->busoff_subint = (int32_t)w[3];
        c->format = w[5];
      }
      break;
    case 106: /* channel, btr0, btr1 */
      /* Changes the bit timing alone; the clock set by command 60 stays and goes on entering the
         bit rate. */
      if (n >= 3 && w[0] < VT6442_FW_CHANNELS) {
        fw->ch[w[0]].btr0 = w[1];
        fw->ch[w[0]].btr1 = w[2];
      }
      break;
    case 73:
      if (n >= 1 && w[0] < VT6442_FW_CHANNELS) fw->ch[w[0]].started = 1;
      break;
    case 84:
      if (n >= 1 && w[0] < VT6442_FW_CHANNELS) fw->ch[w[0]].busoff_notify = 1;
      break;
    case 46:
      if (n >= 1 && w[0] < VT6442_FW_CHANNELS) bus_off(fw, w[0]);
      break;
    case 47: /* back after 128 x 11 recessive bits */
      if (n >= 1 && w[0] < VT6442_FW_CHANNELS && fw->ch[w[0]].state == VT6442_FW_BUS_OFF) {
        const double rate = bit_rate(&fw->ch[w[0]]);
        /* 128 x 11 = 1408 bits take 2816 us at 500 kbit/s. The added 1 keeps the time from being
           0, which vt6442_fw_step reads as no recovery asked for. Repeating the command starts the
           wait again. */
        fw->ch[w[0]].recover_at_ns = now_ns + (rate > 0 ? (uint64_t)(128.0 * 11.0 * 1e9 / rate) : 0) + 1;
      }
      break;
    case 100: /* message number, identifier, delay, length, data */
      if (n >= 4 && tx_entry(fw, w[0], &q, &number)) send_after(fw, q, number, w[1], w[3], w + 4, 0, w[2], now_ns);
      break;
    case 105: /* queued: message number, identifier, length, data */
      if (n >= 3 && tx_entry(fw, w[0], &q, &number)) {
        /* Cleared so that queue_frame can tell a frame sent by this command from the end time of
           an earlier one. */
        fw->last_end_ns = 0;
        transmit(fw, q, number, w[1], w[2], w + 3, 0, now_ns);
        queue_frame(fw, q, number, now_ns);
      }
      break;
    case 90: /* message number, delay, length, data */
      if (n >= 3 && tx_entry(fw, w[0], &q, &number))
        send_after(fw, q, number, fw->entry[q][number].id, w[2], w + 3, 0, w[1], now_ns);
      break;
    case 93: /* TX trigger: message number, delay; its written data */
      if (n >= 2 && tx_entry(fw, w[0], &q, &number)) {
        const struct vt6442_fw_entry *e = &fw->entry[q][number];
        send_after(fw, q, number, e->id, e->dlc, e->data, 0, w[1], now_ns);
      }
      break;
    case 94: /* RQTX trigger: message number, delay; a remote frame of its identifier */
      if (n >= 2 && entry_of(fw, FN_RQTX, w[0], &q, &number))
        send_after(fw, q, number, fw->entry[q][number].id, 0, NULL, 1, w[1], now_ns);
      break;
    case 58: /* TX write: message number, length, data (what its timed sends carry) */
    case 97: /* RM write: message number, length, data */
      /* Nothing is sent here. The data waits in the entry: a TX entry uses it for timed sends and
         for command 93, an RM entry for its answer to a remote frame. Data words missing from the
         command are stored as 0. */
      if (n >= 2 && entry_of(fw, command == 58 ? FN_TX : FN_RM, w[0], &q, &number)) {
        struct vt6442_fw_entry *e = &fw->entry[q][number];
        e->dlc = w[1] > 8 ? 8 : w[1];
        e->data[0] = n > 2 ? w[2] : 0;
        e->data[1] = n > 3 ? w[3] : 0;
      }
      break;
    default: break;
  }
}
