/* The VT6450 firmware stand-in once it runs: it serves the command ring, runs each LIN
 * channel's schedule as master against the simulated slave nodes of the bus description,
 * answers every frame with reply 4 (or 6 for a fault; 5 or 7 for a frame whose response
 * the board publishes), reports each pass through a schedule (reply 9), answers channel
 * information and baud-rate scan requests (replies 3 and 13), asks for the board time
 * every 100 ms, and writes every frame and every board time it is given, in its ticks, to
 * the trace file. Replies of an armed kind and channel, and interrupt requests, raise the
 * board's interrupt while the driver allows it. Stepped at each access of the board, on
 * the board's clock.
 *
 * Bus description, one statement a line ('#' starts a comment):
 *   channel <n> baud <rate> slot_us <frame slot>
 *   frame <channel> <id> <node> ok|none|badsum|late [data bytes in hex]
 *   publish <channel> <id> ok|none|badsum|late [data bytes in hex]   (the board responds)
 *   schedule <channel> <id> [<id> ...]                                                 */
#include "sim_vt6450_fw.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_internal.h"
#include "zpr_vt6450_abi.h"

/* Swaps unconditionally and is its own inverse, so one helper serves reads and writes of the
   board's index, counter and header words. The data words of a slot do not go through it: they are
   built and taken apart by shifts. */
static uint32_t be(uint32_t v) { return __builtin_bswap32(v); }

/* ---- the bus description ---------------------------------------------------------------- */

static int kind_of(const char *word) {
  if (strcmp(word, "ok") == 0) return LIN_OK;
  if (strcmp(word, "none") == 0) return LIN_NONE;
  if (strcmp(word, "badsum") == 0) return LIN_BADSUM;
  if (strcmp(word, "late") == 0) return LIN_LATE;
  return -1;
}

/* Returns -1 when the file can't be opened or a line was refused, but keeps reading after a
   refused line, so the bus then still holds the statements that were good. */
int sim_vt6450_bus_load(struct sim_vt6450_bus *bus, const char *path) {
  memset(bus, 0, sizeof *bus);
  FILE *f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  int bad = 0;
  while (fgets(line, sizeof line, f)) {
    char *hash = strchr(line, '#');
    if (hash) *hash = 0;
    char word[16];
    int used = 0;
    /* An empty or comment-only line yields no word and is skipped without counting as bad; %n is
       not part of sscanf's count. */
    if (sscanf(line, "%15s%n", word, &used) != 1) continue;
    const char *rest = line + used;
    unsigned ch, a, b, id;
    /* A channel line that fails these checks matches no later branch either and ends in the last
       else, which marks the load bad. */
    if (strcmp(word, "channel") == 0 && sscanf(rest, "%u baud %u slot_us %u", &ch, &a, &b) == 3 &&
        ch < SIM_LIN_CHANNELS && b > 0) {
      bus->channel[ch].baud = a;
      bus->channel[ch].slot_ns = (uint64_t)b * 1000u;
      /* The highest channel number plus one, not how many were declared: a lone channel 2 gives 3,
         and the step passes over the gaps because they have no slot time. */
      bus->channels = ch + 1 > bus->channels ? ch + 1 : bus->channels;
    } else if (strcmp(word, "frame") == 0 || strcmp(word, "publish") == 0) {
      const int published = word[0] == 'p';
      char node[24] = "", kind[16];
      int n = 0;
      /* A publish line names no node, so its three conversions plus 1 meet the same test for 4 as
         a frame line. */
      const int fields = published ? sscanf(rest, "%u %x %15s%n", &ch, &id, kind, &n) + 1
                                   : sscanf(rest, "%u %x %23s %15s%n", &ch, &id, node, kind, &n);
      /* The id is read as hex and indexes frame[], so 3F is the highest accepted. */
      if (fields != 4 || ch >= SIM_LIN_CHANNELS || id > 63 || kind_of(kind) < 0) {
        bad = 1;
        continue;
      }
      struct sim_lin_frame *fr = &bus->channel[ch].frame[id];
      fr->defined = 1;
      fr->published = published;
      fr->kind = kind_of(kind);
      snprintf(fr->node, sizeof fr->node, "%s", node);
      const char *p = rest + n;
      unsigned byte;
      int k = 0;
      /* Takes up to 8 bytes and stops at the first text that is not hex; k moves p past each
         number read. */
      while (fr->length < 8 && sscanf(p, "%x%n", &byte, &k) == 1) {
        fr->data[fr->length++] = (uint8_t)byte;
        p += k;
      }
    } else if (strcmp(word, "schedule") == 0 && sscanf(rest, "%u%n", &ch, &used) == 1 && ch < SIM_LIN_CHANNELS) {
      const char *p = rest + used;
      int k = 0;
      struct sim_lin_channel *c = &bus->channel[ch];
      /* Ids are appended, so several schedule lines of one channel form one longer schedule. The
         limit of 63 matters later, as run_frame indexes frame[] with these ids unchecked. */
      while (c->schedule_length < SIM_LIN_SCHEDULE && sscanf(p, "%x%n", &id, &k) == 1 && id <= 63) {
        c->schedule[c->schedule_length++] = (uint8_t)id;
        p += k;
      }
    } else {
      bad = 1;
    }
  }
  fclose(f);
  return bad ? -1 : 0;
}

/* ---- frames ----------------------------------------------------------------------------- */

uint8_t sim_lin_protected_id(uint8_t id) {
  /* The two parity bits go above the six id bits, the second one inverted. Id 0x10 has only bit 4
     set: p0 is 1, p1 is 0, the result 0x50. Id 0 gives 0x80. */
  const unsigned b = id & 0x3Fu;
  const unsigned p0 = (b ^ b >> 1 ^ b >> 2 ^ b >> 4) & 1u;
  const unsigned p1 = ~(b >> 1 ^ b >> 3 ^ b >> 4 ^ b >> 5) & 1u;
  return (uint8_t)(b | p0 << 6 | p1 << 7);
}

/* The enhanced checksum: the protected id and the data, summed with carry, inverted. */
uint8_t sim_lin_checksum(uint8_t pid, const uint8_t *data, unsigned length) {
  unsigned sum = pid;
  for (unsigned i = 0; i < length; ++i) {
    sum += data[i];
    /* Taking off 0xFF drops the carry and adds it back as 1; once is enough, since the sum was at
       most 0xFF before the byte. With pid 0x50 and the byte 0xC0: 0x110 becomes 0x11, inverted
       0xEE. */
    if (sum > 0xFF) sum -= 0xFF;
  }
  return (uint8_t)~sum;
}

/* ---- interrupts ------------------------------------------------------------------------- */

static void raise_interrupt(struct sim_vt6450_fw *fw, uint16_t code) {
  volatile uint32_t *dp = fw->dp;
  if (!fw->interrupts_on || code == 0) return;
  const uint32_t w = be(dp[ZPR_VT6450_INT_WRITE]) % ZPR_VT6450_INT_SLOTS, r = be(dp[ZPR_VT6450_INT_READ]);
  /* One slot stays empty, so that equal indexes mean an empty ring. With no room the code is
     dropped and counted, and the callback is not called. */
  if ((w + 1) % ZPR_VT6450_INT_SLOTS == r % ZPR_VT6450_INT_SLOTS) {
    dp[ZPR_VT6450_INT_LOST] = be(be(dp[ZPR_VT6450_INT_LOST]) + 1);
    return;
  }
  dp[ZPR_VT6450_INT_RING + w] = be(code);
  /* The code must be in its slot before the new write index shows it to the reader. */
  __atomic_thread_fence(__ATOMIC_RELEASE);
  dp[ZPR_VT6450_INT_WRITE] = be((w + 1) % ZPR_VT6450_INT_SLOTS);
  if (fw->raise) fw->raise(fw->raise_context);
}

/* The LIN channel a reply is about, or -1. */
static int reply_channel(uint32_t id, const uint8_t *bytes, uint32_t count) {
  /* Where the channel byte sits in each reply: 12 as channel_info writes it, 0 as run_frame does,
     14 for the pass report of the step. A changed layout there must be changed here too, or armed
     interrupts stop matching. */
  const unsigned at = id == 3 || id == 13 ? 12 : id >= 4 && id <= 7 ? 0 : id == 9 ? 14 : 256;
  return at < count ? bytes[at] : -1;
}

static void arm(struct sim_vt6450_fw *fw, uint16_t code, uint8_t reply_id, uint8_t channel) {
  /* The code is the key: arming it again replaces its reply and channel instead of adding an
     entry. A new code is ignored once the table is full. */
  unsigned i = 0;
  while (i < fw->arms && fw->arm[i].code != code) ++i;
  if (i == fw->arms) {
    if (fw->arms == sizeof fw->arm / sizeof fw->arm[0]) return;
    ++fw->arms;
  }
  fw->arm[i] = (struct sim_vt6450_arm){code, reply_id, channel};
}

static void disarm(struct sim_vt6450_fw *fw, uint16_t code) {
  /* The last entry fills the hole, so the order is not kept; stepping i back makes the loop test
     the moved entry as well. At i = 0 the unsigned index wraps and ++i brings it back to 0. */
  for (unsigned i = 0; i < fw->arms; ++i)
    if (fw->arm[i].code == code) fw->arm[i--] = fw->arm[--fw->arms];
}

/* ---- rings ------------------------------------------------------------------------------ */

static void reply(struct sim_vt6450_fw *fw, uint32_t id, const uint8_t *bytes, uint32_t count) {
  volatile uint32_t *dp = fw->dp;
  const uint32_t w = be(dp[ZPR_VT6450_RPL_WRITE]) % ZPR_VT6450_RPL_SLOTS, r = be(dp[ZPR_VT6450_RPL_READ]);
  /* A reply that finds no room is counted as lost and returns here, before the armed interrupts
     are looked at, so it raises none. */
  if ((w + 1) % ZPR_VT6450_RPL_SLOTS == r % ZPR_VT6450_RPL_SLOTS) {
    dp[ZPR_VT6450_LOST] = be(be(dp[ZPR_VT6450_LOST]) + 1);
    return;
  }
  volatile uint32_t *slot = dp + ZPR_VT6450_RPL_RING + w * ZPR_VT6450_SLOT_WORDS;
  if (count > ZPR_VT6450_DATA_MAX) count = ZPR_VT6450_DATA_MAX;
  slot[0] = be(id);
  slot[1] = be(count);
  /* Bytes are packed high byte first and the last word is filled up with zeros: 01 02 03 04 05
     becomes 0x01020304 and 0x05000000. With count 0 the loop does not run, so bytes may be NULL. */
  for (uint32_t i = 0; i < (count + 3) / 4; ++i) {
    uint32_t word = 0;
    for (uint32_t k = 0; k < 4; ++k) word |= (uint32_t)(4 * i + k < count ? bytes[4 * i + k] : 0) << (24 - 8 * k);
    slot[2 + i] = word;
  }
  __atomic_thread_fence(__ATOMIC_RELEASE);
  dp[ZPR_VT6450_RPL_WRITE] = be((w + 1) % ZPR_VT6450_RPL_SLOTS);
  /* Raised once the reply can be read: the interrupt's task takes it at once. */
  const int channel = reply_channel(id, bytes, count);
  /* Each armed entry for this reply and channel raises its own code, so one reply can cause
     several interrupts. */
  for (unsigned i = 0; channel >= 0 && i < fw->arms; ++i)
    if (fw->arm[i].reply == id && fw->arm[i].channel == channel) raise_interrupt(fw, fw->arm[i].code);
}

static uint64_t ticks_at(uint64_t ns) { return ns / ZPR_VT6450_TICK_NS; }

static void put_time(uint8_t *p, uint64_t ticks) {
  /* The time is split by 2^32 - 1, not 2^32, with the low word first: 4294967295 ticks give high
     1, low 0. Whoever joins the halves must multiply by the same number, as command 1 does. */
  const uint32_t high = (uint32_t)(ticks / 4294967295u), low = (uint32_t)(ticks % 4294967295u);
  for (int k = 0; k < 4; ++k) {
    p[k] = (uint8_t)(low >> (24 - 8 * k));
    p[4 + k] = (uint8_t)(high >> (24 - 8 * k));
  }
}

static uint32_t get_be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void trace(struct sim_vt6450_fw *fw, const char *format, ...) __attribute__((format(printf, 2, 3)));
/* The first letter of the format decides what counts towards the frame limit: "frame" lines do,
   "time" lines don't. A new kind of line starting with f would use up the limit too. */
static void trace(struct sim_vt6450_fw *fw, const char *format, ...) {
  if (!fw->trace) return;
  /* A board left running must not fill the disk: frames stop being logged after a while. */
  if (format[0] == 'f' && fw->traced_frames++ >= SIM_VT6450_TRACE_FRAMES) return;
  va_list ap;
  va_start(ap, format);
  vfprintf(fw->trace, format, ap);
  va_end(ap);
  /* Flushed line by line, so the trace can be followed while the board runs. */
  fflush(fw->trace);
}

static void put_be32(uint8_t *p, uint32_t v) {
  for (int k = 0; k < 4; ++k) p[k] = (uint8_t)(v >> (24 - 8 * k));
}

/* Channel information or the result of a baud-rate scan, which finds the channel's rate. */
static void channel_info(struct sim_vt6450_fw *fw, uint32_t id, unsigned ch) {
  /* The number comes straight from a command's data byte; one out of range gets no reply. */
  if (ch >= SIM_LIN_CHANNELS) return;
  uint8_t r[16] = {0};
  put_be32(r, fw->bus.channel[ch].baud);
  put_be32(r + 4, fw->runs[ch]);
  put_be32(r + 8, fw->fails[ch]);
  r[12] = (uint8_t)ch;
  reply(fw, id, r, sizeof r);
}

static uint16_t get_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

/* Data shorter than a command needs makes it do nothing. The commands that concern a channel carry
   its number in their data, so the one from the slot header is not used. */
static void command(struct sim_vt6450_fw *fw, uint32_t channel, uint32_t cmd, const uint8_t *d, uint32_t count) {
  const uint64_t now = ticks_at(sim_clock_now());
  switch (cmd) {
    case 30: fw->interrupts_on = 1; break;
    case 31: fw->interrupts_on = 0; break;
    case 32:
      if (count >= 2) raise_interrupt(fw, get_be16(d));
      break;
    case ZPR_VT6450_CMD_ARM:
      if (count >= 4) arm(fw, get_be16(d), d[2], d[3]);
      break;
    case ZPR_VT6450_CMD_DISARM:
      if (count >= 2) disarm(fw, get_be16(d));
      break;
    case ZPR_VT6450_CMD_CHANNEL_INFO:
    case ZPR_VT6450_CMD_BAUDSCAN:
      /* Both requests get the same values; the reply's id tells them apart. */
      if (count >= 1) channel_info(fw, cmd == ZPR_VT6450_CMD_CHANNEL_INFO ? 3 : 13, d[0]);
      break;
    case 1:
      if (count >= 8) {
        const uint64_t given = (uint64_t)get_be32(d + 4) * 4294967295u + get_be32(d);
        trace(fw, "time %llu %llu\n", (unsigned long long)given, (unsigned long long)now);
      }
      break;
    case 33:
      if (count >= 8) {
        const uint32_t address = get_be32(d), n = get_be32(d + 4);
        /* Stops at the end of the bytes that came, even if n asks for more, and addresses wrap
           round the memory. */
        for (uint32_t i = 0; i < n && 8 + i < count; ++i) fw->memory[(address + i) % SIM_VT6450_FW_MEMORY] = d[8 + i];
      }
      break;
    case 34:
      if (count >= 8) {
        const uint32_t n = (uint32_t)d[2] << 8 | d[3], address = get_be32(d + 4);
        /* The request's first four bytes, the last two of them the length, are echoed at the head
           of the answer. The time follows at 4 and the data at 12, at most 256 bytes. */
        uint8_t r[12 + 256] = {d[0], d[1], d[2], d[3]};
        put_time(r + 4, now);
        for (uint32_t i = 0; i < n && i < 256; ++i) r[12 + i] = fw->memory[(address + i) % SIM_VT6450_FW_MEMORY];
        reply(fw, 12, r, 12 + (n < 256 ? n : 256));
      }
      break;
    default: break; /* the rest: taken, nothing to answer */
  }
  (void)channel;
}

static void serve_commands(struct sim_vt6450_fw *fw) {
  volatile uint32_t *dp = fw->dp;
  for (;;) {
    const uint32_t r = be(dp[ZPR_VT6450_CMD_READ]) % ZPR_VT6450_CMD_SLOTS;
    if (r == be(dp[ZPR_VT6450_CMD_WRITE]) % ZPR_VT6450_CMD_SLOTS) return;
    /* Pairs with the write index just read: the slot's words must not be read ahead of it. */
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const volatile uint32_t *slot = dp + ZPR_VT6450_CMD_RING + r * ZPR_VT6450_SLOT_WORDS;
    const uint32_t head = be(slot[0]);
    uint32_t count = be(slot[1]);
    /* The count is the driver's word and d has a fixed size, so it is cut before the copy. */
    if (count > ZPR_VT6450_DATA_MAX) count = ZPR_VT6450_DATA_MAX;
    uint8_t d[ZPR_VT6450_DATA_MAX];
    for (uint32_t i = 0; i < count; ++i) d[i] = (uint8_t)(slot[2 + i / 4] >> (24 - 8 * (i % 4)));
    command(fw, head >> 16, head & 0xFFFFu, d, count);
    /* Moved on after the command has run, which hands the slot back to the driver; the loop then
       reads the write index afresh and so also serves commands added meanwhile. */
    dp[ZPR_VT6450_CMD_READ] = be((r + 1) % ZPR_VT6450_CMD_SLOTS);
  }
}

/* The frame is stamped with due, its slot's time, and not with the time of the step, which may
   come later. Reply layout: channel, id, protected id, length, checksum, error, then the time at 8
   and the data at 16. */
static void run_frame(struct sim_vt6450_fw *fw, unsigned ch, uint8_t id, uint64_t due) {
  const struct sim_lin_frame *f = &fw->bus.channel[ch].frame[id];
  uint8_t r[24] = {(uint8_t)ch, id, sim_lin_protected_id(id)};
  put_time(r + 8, ticks_at(due));
  const unsigned long long t = (unsigned long long)ticks_at(due);
  ++fw->runs[ch];
  /* A scheduled id that the description doesn't define counts as a node that stays silent. It gets
     reply 6, as 7 needs a defined, published frame. */
  if (!f->defined || f->kind == LIN_NONE) {
    r[5] = ZPR_VT6450_ERR_NO_RESPONSE;
    ++fw->fails[ch];
    reply(fw, f->defined && f->published ? 7 : 6, r, sizeof r);
    trace(fw, "frame %llu ch %u id 0x%02X no-response\n", t, ch, id);
    return;
  }
  r[3] = (uint8_t)f->length;
  memcpy(r + 16, f->data, f->length);
  const uint8_t sum = sim_lin_checksum(r[2], f->data, f->length);
  /* Inverting the right checksum changes every bit, so the result is sure to be wrong. */
  r[4] = f->kind == LIN_BADSUM ? (uint8_t)~sum : sum;
  char data[8 * 3 + 1] = "";
  for (unsigned i = 0; i < f->length; ++i) snprintf(data + 3 * i, 4, " %02X", f->data[i]);
  const int sent = f->published;
  if (f->kind == LIN_OK) {
    reply(fw, sent ? 5 : 4, r, sizeof r);
    trace(fw, "frame %llu ch %u id 0x%02X ok%s\n", t, ch, id, data);
  } else {
    r[5] = f->kind == LIN_BADSUM ? ZPR_VT6450_ERR_CHECKSUM : ZPR_VT6450_ERR_LATE;
    ++fw->fails[ch];
    reply(fw, sent ? 7 : 6, r, sizeof r);
    trace(fw, "frame %llu ch %u id 0x%02X %s%s\n", t, ch, id, f->kind == LIN_BADSUM ? "bad-checksum" : "late", data);
  }
}

/* Leaves the bus description alone and reads the slot times from it, so the bus must be loaded
   first. Interrupts stay off until command 30. */
void sim_vt6450_fw_start(struct sim_vt6450_fw *fw, volatile uint32_t *dp) {
  fw->dp = dp;
  fw->interrupts_on = 0;
  fw->arms = 0;
  memset(fw->runs, 0, sizeof fw->runs);
  memset(fw->fails, 0, sizeof fw->fails);
  memset(fw->passes, 0, sizeof fw->passes);
  const uint64_t now = sim_clock_now();
  fw->next_time_request = now + ZPR_VT6450_TIME_REQUEST_NS;
  for (unsigned ch = 0; ch < SIM_LIN_CHANNELS; ++ch) {
    fw->next_frame[ch] = now + fw->bus.channel[ch].slot_ns;
    fw->position[ch] = 0;
  }
}

void sim_vt6450_fw_step(struct sim_vt6450_fw *fw) {
  if (fw->busy) return; /* a reply written from inside a step is not another step */
  fw->busy = 1;
  /* Served before the frames, so that an interrupt enabled or armed by a waiting command already
     applies to the replies of this step. */
  serve_commands(fw);
  const uint64_t now = sim_clock_now();
  /* Makes up for the whole time since the last step, one request for each period gone by. */
  while (fw->next_time_request <= now) {
    reply(fw, 2, NULL, 0);
    fw->next_time_request += ZPR_VT6450_TIME_REQUEST_NS;
  }
  for (unsigned ch = 0; ch < fw->bus.channels; ++ch) {
    const struct sim_lin_channel *c = &fw->bus.channel[ch];
    /* An empty schedule would divide by zero below, and a slot time of 0 would keep the loop from
       ending. */
    if (!c->schedule_length || !c->slot_ns) continue;
    /* Runs each slot that has come due, with its own time: with 10 ms slots and 35 ms since the
       start, three frames run, stamped 10, 20 and 30 ms after it. */
    while (fw->next_frame[ch] <= now) {
      run_frame(fw, ch, c->schedule[fw->position[ch]], fw->next_frame[ch]);
      fw->position[ch] = (fw->position[ch] + 1) % c->schedule_length;
      /* Back at 0 means the last id of the schedule has just run, so the pass report follows that
         frame's reply and bears the same time. */
      if (fw->position[ch] == 0) {
        uint8_t r[16] = {0};
        put_be32(r, ++fw->passes[ch]);
        put_time(r + 4, ticks_at(fw->next_frame[ch]));
        r[14] = (uint8_t)ch;
        reply(fw, 9, r, sizeof r);
      }
      /* Counted on from the slot's due time, not from now, so late steps don't shift the schedule. */
      fw->next_frame[ch] += c->slot_ns;
    }
  }
  fw->busy = 0;
}
