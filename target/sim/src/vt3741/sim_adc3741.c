/* The VT3741's analogue-input converter (zpr_sim_adc3741.h). Conversions are worked out when
 * the unit touches the converter, up to that instant; a board timer of its own only raises
 * the slot's line when an interrupt source would fire, so that the handler's accesses do the
 * work on the CPU thread and the timer's thread reads nothing but the due times. */
#include "zpr_sim_adc3741.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "sim_internal.h"
#include "zpr_sim.h"
#include "zpr_sim_modwin3741.h"
#include "zpr_sim_vt3741.h"
#include "zpr_vt3741_abi.h"

/* Each fitted slot has one struct conv, and a register access runs step, then the register code,
   then step again. The first step works out the timer conversions that fell due under the old
   settings. The second publishes the next due time in due_ns, from which arm picks the earliest
   over the slots for the one shared timer. Conversions pass through convert into a channel's
   sample ring and time log, and event turns their outcomes into status bits, sub-interrupt flags
   and line raises. sim_adc3741_set must fit a slot before a waveform can be given to it. */
#define SLOTS SIM_VT3741_SLOTS
#define ADC_TIMER SIM_TIMER_D /* the VT3626's timer D: no VT3741 image programs it */
/* step counts this afresh for each channel, so one call can work out up to 200000 conversions per
   timed channel. */
#define CATCH_UP 200000u      /* conversions worked out per access at most; the rest are lost */

/* An input signal. samples is a heap block owned by this struct: replacing the wave or fitting the
   slot again frees it, and a module reset carries it over. */
struct wave {
  struct sim_adc_wave w;
  float *samples;
  unsigned count;
};

/* State of one channel. Channels are numbered from 1 and stored from 0, so channel c is ch[c - 1]
   and bit c - 1 in the masks. */
struct channel {
  uint32_t control, timer;
  /* count restarts with each burst, while count2 runs on from the enabling. ready stays 1 from the
     end of a burst until it is acknowledged, and blocks conversions meanwhile. */
  uint16_t size, count, count2, ready, last;
  int running, waiting_trigger;
  uint64_t next_ns; /* the next timer conversion */
  /* Ring of unread samples: head is the oldest and held the number waiting, at most ADCCONV_FIFO. */
  uint16_t fifo[ADCCONV_FIFO];
  unsigned head, held;
  /* Instants of the latest conversions, kept apart from the sample ring so that reading samples
     removes nothing here. logged counts on past the ring's size and is reduced only when indexing. */
  uint64_t log[ADCCONV_FIFO];
  unsigned logged;
  struct wave in;
};

struct conv {
  unsigned slot, line;
  uint32_t base;
  struct sim_adc3741_faults faults;
  /* Set by a reset so that the next read of the reset register still reports it running, and the
     read after that reports the end. */
  int reset_pending;
  uint32_t enable, int_enable[ADCCONV_INT_SOURCES], int_status[ADCCONV_INT_SOURCES];
  uint16_t subint_flag, subint_ack;
  /* Set while step works, so that a nested call returns at once instead of converting the same
     instants twice. */
  int stepping;
  /* Written by step with release order and read with acquire order, because the timer's callback
     looks at it from another thread. */
  volatile uint64_t due_ns; /* 0: nothing to raise */
  struct channel ch[ADCCONV_CHANNELS];
};

/* Mapped when a slot is first fitted and kept from then on; fitting the slot again wipes and
   reuses the same block. */
static struct conv *convs[SLOTS];

static struct conv *conv_of(unsigned slot) { return slot < SLOTS ? convs[slot] : NULL; }

/* ---- inputs -------------------------------------------------------------------------------- */

static double wave_at(const struct wave *in, double t) {
  double v = 0;
  switch (in->w.kind) {
    case SIM_ADC_CONSTANT: v = in->w.a; break;
    case SIM_ADC_RAMP: v = in->w.a + in->w.b * t; break;
    case SIM_ADC_SINE: v = in->w.a + in->w.b * sin(2.0 * M_PI * in->w.c * t); break;
    case SIM_ADC_SAMPLES:
      /* A sample wave with nothing loaded reads as 0. */
      if (in->count) {
        /* w.c is the sample rate: at 1000 per second, t = 0.0025 gives k = 2.5 and so sample 2. A
           rate of 0 or less stays on the first sample. */
        double k = in->w.c > 0 ? t * in->w.c : 0;
        /* Past the end the last sample is held. The comparison comes before the cast, so a k too
           large for an unsigned is not converted. */
        unsigned i = k >= in->count ? in->count - 1 : (unsigned)k;
        v = in->samples[i];
      }
      break;
  }
  return v;
}

/* Scales a level to 16 bits with 1.0 as full scale: 0.25 becomes 16384. Levels outside the range
   stick at 0 or 65535 instead of wrapping. */
static uint16_t raw_at(const struct wave *in, uint64_t ns) {
  double v = wave_at(in, (double)ns / 1e9) * 65536.0;
  /* Written as a negated comparison so that a NaN also ends up as 0. */
  if (!(v > 0)) return 0;
  if (v >= 65535.0) return 65535;
  return (uint16_t)(v + 0.5);
}

/* ---- interrupts -------------------------------------------------------------------------------- */

static void subint(struct conv *m, unsigned k) {
  /* The FPGA's flag bits hold an event until the unit writes them back: a second one before
   * that is the same event. */
  m->subint_flag |= (uint16_t)(1u << k);
  if (m->line) sim_intc_raise(m->line);
}

/* Latches source k for channel c, where c must be at least 1 for the shift. The status bit is set
   even when the source is disabled, but enabling it later raises nothing for that older event. In
   this code source 0 is a burst starting, 1 a burst ending, 2 a lost conversion and 3 a software
   trigger during an unacknowledged burst. */
static void event(struct conv *m, unsigned k, unsigned c) {
  const uint32_t bit = 1u << (c - 1);
  m->int_status[k] |= bit;
  if (m->int_enable[k] & bit) subint(m, k);
}

/* ---- conversions ---------------------------------------------------------------------------- */

static void burst_start(struct conv *m, unsigned c) {
  struct channel *ch = &m->ch[c - 1];
  ch->running = 1;
  ch->waiting_trigger = 0;
  /* Samples of the previous burst that were not read stay in the ring; only the burst's own count
     restarts. */
  ch->count = 0;
  ch->ready = 0;
  event(m, 0, c);
}

static void burst_end(struct conv *m, unsigned c) {
  /* running is left set, so a timed channel keeps its schedule and its further conversions count
     as lost until the acknowledgement. */
  m->ch[c - 1].ready = 1;
  event(m, 1, c);
}

static void convert(struct conv *m, unsigned c, uint64_t at) {
  struct channel *ch = &m->ch[c - 1];
  /* With a burst waiting for its acknowledgement or the ring full, the sample is dropped: no
     counter moves and source 2 reports the loss. */
  if (ch->ready || ch->held == ADCCONV_FIFO) {
    event(m, 2, c);
    return;
  }
  const uint16_t v = raw_at(&ch->in, at);
  ch->fifo[(ch->head + ch->held++) % ADCCONV_FIFO] = v;
  ch->last = v;
  /* The log takes the instant the conversion was due, which can lie well before the access that
     works it out. */
  ch->log[ch->logged++ % ADCCONV_FIFO] = at;
  ch->count++;
  ch->count2++;
  /* A size of 0 acts as 1. With size 4, the fourth stored sample brings count to 4 and ends the
     burst. */
  if (ch->count >= (ch->size ? ch->size : 1)) burst_end(m, c);
}

/* The test for a non-zero timer also protects step, which divides by the period and would not
   advance with a period of 0. */
static int timed(const struct channel *ch) {
  return ch->running && ((ch->control & ADCCONV_CTRL_SOURCE) >> 8) == ADCCONV_SOURCE_TIMER && ch->timer;
}

/* The timer counts units of 10 ns, so 1000 means 10000 ns. The cast comes first because a 32-bit
   product could overflow. */
static uint64_t period_ns(const struct channel *ch) { return (uint64_t)ch->timer * 10u; }

static void arm(void);

static void step(struct conv *m) {
  if (m->stepping) return;
  m->stepping = 1;
  const uint64_t now = sim_clock_now();
  uint64_t due = 0;
  for (unsigned c = 1; c <= ADCCONV_CHANNELS; ++c) {
    struct channel *ch = &m->ch[c - 1];
    if (!timed(ch)) continue;
    /* The increment also runs after the continue, so next_ns moves on one period per conversion
       and keeps to its grid however late the access comes. */
    for (unsigned n = 0; ch->next_ns <= now && timed(ch); ch->next_ns += period_ns(ch)) {
      if (n++ < CATCH_UP) {
        convert(m, c, ch->next_ns);
        continue;
      }
      /* Far behind (a short period over a long jump of the clock): the rest are lost. */
      ch->next_ns += (now - ch->next_ns) / period_ns(ch) * period_ns(ch);
      /* One event stands for the whole gap. The jump before it lands on the last due instant not
         after now, and the loop's increment then passes it: with a period of 10000, next_ns 5000
         and now 32000, it goes to 25000 and then 35000. */
      event(m, 2, c);
    }
    /* A channel with no interrupt source enabled needs no timer, since its conversions can wait
       for the next access. */
    int watched = 0;
    for (unsigned k = 0; k < ADCCONV_INT_SOURCES; ++k) watched |= (m->int_enable[k] >> (c - 1)) & 1u;
    if (watched && timed(ch) && (!due || ch->next_ns < due)) due = ch->next_ns;
  }
  __atomic_store_n(&m->due_ns, due, __ATOMIC_RELEASE);
  m->stepping = 0;
  /* arm reads the due times of all slots, so it has to come after this slot's new one is stored. */
  arm();
}

static uint64_t armed_due; /* 0: the timer is not armed */

/* Raises the lines and leaves the timer: the handlers' accesses work the conversions out
 * and arm it for the next due time (a line nobody serves raises nothing more). */
static void on_due(unsigned id) {
  (void)id;
  const uint64_t now = sim_clock_now();
  for (unsigned s = 0; s < SLOTS; ++s) {
    struct conv *m = convs[s];
    if (!m) continue;
    const uint64_t due = __atomic_load_n(&m->due_ns, __ATOMIC_ACQUIRE);
    if (due && due <= now && m->line) sim_intc_raise(m->line);
  }
}

/* One timer for every converter: armed for the earliest due time, left alone while that
 * stays the same. */
static void arm(void) {
  uint64_t due = 0;
  for (unsigned s = 0; s < SLOTS; ++s) {
    const uint64_t d = convs[s] ? __atomic_load_n(&convs[s]->due_ns, __ATOMIC_ACQUIRE) : 0;
    if (d && (!due || d < due)) due = d;
  }
  /* The same due time is armed again if the timer has already run out, but a running timer is not
     restarted. With nothing due and nothing armed there is nothing to stop. */
  if (due == armed_due && (!due || sim_timer_running(ADC_TIMER))) return;
  armed_due = due;
  const uint64_t now = sim_clock_now();
  sim_timer_stop(ADC_TIMER);
  if (!due) return;
  sim_timer_set_expiry(ADC_TIMER, on_due);
  /* A due time already reached becomes a delay of 1 ns, since the unsigned difference would wrap
     to a huge one. */
  sim_timer_start(ADC_TIMER, due > now ? due - now : 1u, 0, 31);
}

/* ---- registers ---------------------------------------------------------------------------- */

static void channel_enable(struct conv *m, uint32_t low) {
  for (unsigned c = 1; c <= ADCCONV_CHANNELS; ++c) {
    struct channel *ch = &m->ch[c - 1];
    const uint32_t bit = 1u << (c - 1);
    /* Only a bit going from 0 to 1 starts a channel: with 0x1 enabled, writing 0x3 starts channel
       2 and leaves channel 1 in its burst. */
    if ((low & bit) && !(m->enable & bit)) {
      ch->head = ch->held = ch->logged = 0;
      ch->count = ch->count2 = ch->ready = 0;
      /* The first conversion comes one full period after the enabling, so the timer register has
         to be written before it; a later change takes effect after the conversion already
         scheduled. */
      ch->next_ns = sim_clock_now() + period_ns(ch);
      if (ch->control & ADCCONV_CTRL_BURST_MODE) burst_start(m, c);
      else ch->waiting_trigger = 1, ch->running = 0;
    } else if (!(low & bit)) {
      /* Disabling stops the channel but leaves its ring, so samples already taken can still be
         read. */
      ch->running = ch->waiting_trigger = 0;
    }
  }
  /* Stored after the loop, which compares the new bits with the old ones. */
  m->enable = (m->enable & 0xFFFF0000u) | (low & 0xFFFFu);
}

/* Ends the running bursts of the marked channels before they reach their size; the mask acts once
   and is not stored. */
static void immediate_end(struct conv *m, uint32_t high) {
  for (unsigned c = 1; c <= ADCCONV_CHANNELS; ++c)
    if ((high >> (c - 1) & 1u) && m->ch[c - 1].running && !m->ch[c - 1].ready) burst_end(m, c);
}

static void sw_trigger(struct conv *m, uint32_t mask) {
  for (unsigned c = 1; c <= ADCCONV_CHANNELS; ++c) {
    struct channel *ch = &m->ch[c - 1];
    if (!(mask >> (c - 1) & 1u) || !(m->enable >> (c - 1) & 1u)) continue;
    /* The first trigger only opens the burst. With the timer as source, conversions follow by
       themselves from one period later; otherwise each further trigger takes one sample. */
    if (ch->waiting_trigger) {
      burst_start(m, c);
      ch->next_ns = sim_clock_now() + period_ns(ch);
    } else if (ch->running && !timed(ch)) {
      if (ch->ready) event(m, 3, c);
      else convert(m, c, sim_clock_now());
    }
  }
}

/* Frees the channel for its next burst. In burst mode that one starts at once on the unchanged
   conversion grid; otherwise the channel waits for a software trigger again. */
static void burst_ack(struct conv *m, unsigned c) {
  struct channel *ch = &m->ch[c - 1];
  if (!ch->ready) return;
  ch->ready = 0;
  ch->count = 0;
  if (ch->control & ADCCONV_CTRL_BURST_MODE) burst_start(m, c);
  else ch->running = 0, ch->waiting_trigger = 1;
}

/* Some reads change state: the reset register, the last value of a single conversion and the
   sample ring. Each must be read once per value wanted. */
static uint32_t conv_read(struct conv *m, uint32_t off) {
  if (off == ADCCONV_RESET) {
    if (m->faults.reset_stuck) return ADCCONV_RESET_RUNNING;
    if (m->reset_pending) {
      m->reset_pending = 0;
      return ADCCONV_RESET_RUNNING;
    }
    return m->faults.reset_wrong ? 0x1234u : ADCCONV_RESET_READY;
  }
  if (off == ADCCONV_ENABLE) return m->enable & 0xFFFFu;
  if (off == ADCCONV_ENABLE + ADCCONV_HIGH) return m->enable >> 16;
  if (off == ADCCONV_SELFTEST)
    return (m->faults.selftest_stuck ? 0u : ADCCONV_SELFTEST_PASSED) | (m->faults.converter_errors & 0xFFF8u);
  if (off == ADCCONV_SELFTEST + ADCCONV_HIGH) return m->faults.failed_channels & 0xFFFFu;
  if (off == ADCCONV_SUBINT_FLAG) return m->subint_flag;
  if (off == ADCCONV_SUBINT_ACK) return m->subint_ack;
  for (unsigned k = 0; k < ADCCONV_INT_SOURCES; ++k) {
    if (off == adcconv_int_enable(k)) return m->int_enable[k];
    if (off == adcconv_int_status(k)) return m->int_status[k];
  }
  if (off >= ADCCONV_CHANNEL(1) && off < ADCCONV_CHANNEL(ADCCONV_CHANNELS + 1)) {
    /* Channel blocks are 0x80 apart, so an offset 0x184 past ADCCONV_CHANNEL(0) belongs to channel
       3, register offset 4. */
    const unsigned c = (off - ADCCONV_CHANNEL(0)) / 0x80u;
    struct channel *ch = &m->ch[c - 1];
    switch (off - ADCCONV_CHANNEL(c)) {
      case ADCCONV_CH_CONTROL: return ch->control & 0xFFFFu;
      case ADCCONV_CH_CONTROL + ADCCONV_HIGH: return ch->control >> 16;
      case ADCCONV_CH_TIMER: return ch->timer & 0xFFFFu;
      case ADCCONV_CH_TIMER + ADCCONV_HIGH: return ch->timer >> 16;
      case ADCCONV_CH_SIZE: return ch->size;
      case ADCCONV_CH_COUNT: return ch->count;
      case ADCCONV_CH_COUNT2: return ch->count2;
      case ADCCONV_CH_READY: return ch->ready;
      case ADCCONV_CH_LAST: {
        const uint16_t v = ch->last;
        if (ch->size <= 1 && ch->ready) { /* a single conversion is taken by reading it */
          /* The ring holds a copy of this sample. Without emptying it, a unit that reads only this
             register would fill the ring and start losing conversions. */
          ch->head = ch->held = 0;
          burst_ack(m, c);
        }
        return v;
      }
      case ADCCONV_CH_FIFO: {
        /* An empty ring reads as 0 and leaves head where it is. */
        if (!ch->held) return 0;
        const uint16_t v = ch->fifo[ch->head];
        ch->head = (ch->head + 1) % ADCCONV_FIFO;
        ch->held--;
        return v;
      }
      default: return 0;
    }
  }
  return 0;
}

/* Replaces one 16-bit half of a 32-bit register and keeps the other: 0x00012345 with 2 written to
   the high half becomes 0x00022345. */
static void set_half(uint32_t *reg, uint32_t off_in, uint32_t value) {
  if (off_in == ADCCONV_HIGH) *reg = (*reg & 0xFFFFu) | (value & 0xFFFFu) << 16;
  else *reg = (*reg & 0xFFFF0000u) | (value & 0xFFFFu);
}

static void conv_write(struct conv *m, uint32_t off, uint32_t value) {
  value &= 0xFFFFu;
  if (off == ADCCONV_RESET) {
    if (value & 1u) {
      struct sim_adc3741_faults f = m->faults;
      unsigned slot = m->slot, line = m->line;
      uint32_t base = m->base;
      struct wave in[ADCCONV_CHANNELS];
      /* The waves, with the sample blocks they own, are copied out before the wipe and put back
         after it, because a reset of the module does not change what is wired to its inputs. */
      for (unsigned c = 0; c < ADCCONV_CHANNELS; ++c) in[c] = m->ch[c].in;
      memset(m, 0, sizeof *m);
      m->faults = f, m->slot = slot, m->line = line, m->base = base;
      for (unsigned c = 0; c < ADCCONV_CHANNELS; ++c) m->ch[c].in = in[c];
      m->reset_pending = 1;
    }
    return;
  }
  if (off == ADCCONV_ENABLE) channel_enable(m, value);
  else if (off == ADCCONV_ENABLE + ADCCONV_HIGH) immediate_end(m, value);
  else if (off == ADCCONV_SW_TRIGGER) sw_trigger(m, value);
  else if (off == ADCCONV_SUBINT_ACK) m->subint_ack = (uint16_t)value;
  else if (off == ADCCONV_SUBINT_FLAG) m->subint_flag &= (uint16_t)~value; /* written-back bits clear */
  else if (off >= ADCCONV_CHANNEL(1) && off < ADCCONV_CHANNEL(ADCCONV_CHANNELS + 1)) {
    const unsigned c = (off - ADCCONV_CHANNEL(0)) / 0x80u;
    struct channel *ch = &m->ch[c - 1];
    const uint32_t in = off - ADCCONV_CHANNEL(c);
    /* The offset goes to set_half as it is, which needs ADCCONV_CH_CONTROL to be 0; the timer's
       offset is reduced first. */
    if (in == ADCCONV_CH_CONTROL || in == ADCCONV_CH_CONTROL + ADCCONV_HIGH) set_half(&ch->control, in, value);
    else if (in == ADCCONV_CH_TIMER || in == ADCCONV_CH_TIMER + ADCCONV_HIGH) {
      set_half(&ch->timer, in - ADCCONV_CH_TIMER, value);
      ch->timer &= ADCCONV_TIMER_MAX;
    } else if (in == ADCCONV_CH_SIZE) ch->size = (uint16_t)value;
    else if (in == ADCCONV_CH_BURST_ACK) burst_ack(m, c);
  } else {
    for (unsigned k = 0; k < ADCCONV_INT_SOURCES; ++k) {
      if (off == adcconv_int_enable(k)) m->int_enable[k] = value;
      /* Status bits are cleared by writing them as 1; the enable word is simply replaced. */
      if (off == adcconv_int_status(k)) m->int_status[k] &= ~value;
    }
  }
}

static uint32_t mod_read(void *ctx, uint32_t off, unsigned width) {
  struct conv *m = ctx;
  (void)width;
  step(m);
  if (off < m->base) return 0xFFFFu;
  uint32_t v = conv_read(m, off - m->base);
  /* The access may have started, stopped or acknowledged a burst, so the due time is worked out
     again. */
  step(m);
  return v;
}

static void mod_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct conv *m = ctx;
  (void)width;
  /* Conversions due before the write must be made under the old register values. */
  step(m);
  if (off >= m->base) conv_write(m, off - m->base, value);
  step(m);
}

static const sim_vt3741_module_ops conv_ops = {mod_read, mod_write};

/* ---- set-up and test seams ------------------------------------------------------------------ */

static unsigned first_line(unsigned slot) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  uint32_t map = (io[ZPR_VT3741_IO_MAP_LO + slot] & 0xFFu) | (io[ZPR_VT3741_IO_MAP_MID + slot] & 0xFFu) << 8;
  if (sim_vt3741_newer()) map |= (uint32_t)(io[ZPR_VT3741_IO_MAP_HI + slot] & 0xFFu) << 16;
  return map ? (unsigned)__builtin_ctz(map) + 1u : 0u;
}

int sim_adc3741_set(unsigned slot, uint32_t base, const struct sim_adc3741_faults *faults) {
  if (slot >= SLOTS) return -1;
  if (!convs[slot]) {
    void *p = mmap(NULL, sizeof *convs[slot], PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return -1;
    convs[slot] = p;
  }
  struct conv *m = convs[slot];
  /* Detached first so that no access reaches the model while it is being wiped. */
  sim_vt3741_module_attach(slot, NULL, NULL);
  /* Must precede the memset, which would lose the pointers. A new mapping is zero-filled, so its
     frees do nothing. */
  for (unsigned c = 0; c < ADCCONV_CHANNELS; ++c) free(m->ch[c].in.samples);
  memset(m, 0, sizeof *m);
  m->slot = slot;
  m->base = base;
  m->line = first_line(slot);
  if (faults) m->faults = *faults;
  /* The wipe cleared this slot's due time, so the shared timer may have to move to another slot's. */
  arm();
  return sim_vt3741_module_attach(slot, &conv_ops, m);
}

const struct sim_vt3741_module_ops *sim_adc3741_ops(unsigned slot, void **ctx) {
  struct conv *m = conv_of(slot);
  if (ctx) *ctx = m;
  return m ? &conv_ops : NULL;
}

/* Reads numbers up to the end of the file or the first text that is not one. What was read until
   then is kept and counts as success, also when memory runs out; only a file that cannot be opened
   fails. */
static int load_samples(struct wave *in, const char *file) {
  FILE *f = fopen(file, "r");
  if (!f) return -1;
  unsigned cap = 0;
  for (double v; fscanf(f, "%lf", &v) == 1;) {
    if (in->count == cap) {
      /* The block doubles from 256 samples to 512, 1024 and so on. */
      cap = cap ? 2 * cap : 256;
      float *p = realloc(in->samples, cap * sizeof *p);
      if (!p) break;
      in->samples = p;
    }
    in->samples[in->count++] = (float)v;
  }
  fclose(f);
  return 0;
}

int sim_adc3741_wave(unsigned slot, unsigned channel, const struct sim_adc_wave *w) {
  struct conv *m = conv_of(slot);
  if (!m || channel < 1 || channel > ADCCONV_CHANNELS || !w) return -1;
  struct wave *in = &m->ch[channel - 1].in;
  free(in->samples);
  memset(in, 0, sizeof *in);
  in->w = *w;
  /* The path belongs to the caller, and sim_adc3741_waves passes a buffer on its own stack, so the
     pointer must not be kept. */
  in->w.file = NULL;
  /* The old wave is already gone here: after a failure to open the file the channel reads 0. */
  if (w->kind == SIM_ADC_SAMPLES && (!w->file || load_samples(in, w->file) != 0)) return -1;
  return 0;
}

/* "slot:channel:kind:a:b:c" with kind constant, ramp or sine, or "slot:channel:samples:rate:path". */
int sim_adc3741_waves(const char *text) {
  int bad = 0;
  for (const char *p = text; p && *p;) {
    unsigned slot = 0, channel = 0;
    char kind[16] = "", path[256] = "";
    struct sim_adc_wave w = {0};
    int n = 0;
    /* The scan can return 3 without having matched the last colon; n stays 0 then, which is why it
       is tested too. */
    if (sscanf(p, "%u:%u:%15[a-z]:%n", &slot, &channel, kind, &n) == 3 && n > 0) {
      if (!strcmp(kind, "samples")) {
        w.kind = SIM_ADC_SAMPLES;
        if (sscanf(p + n, "%lf:%255[^,]", &w.c, path) == 2) w.file = path;
      } else {
        w.kind = !strcmp(kind, "ramp") ? SIM_ADC_RAMP : !strcmp(kind, "sine") ? SIM_ADC_SINE : SIM_ADC_CONSTANT;
        /* Values left out stay 0. For example "2:1:sine:0.5:0.25:50" gives channel 1 of slot 2 a
           50 Hz sine between 0.25 and 0.75. */
        sscanf(p + n, "%lf:%lf:%lf", &w.a, &w.b, &w.c);
      }
      if (sim_adc3741_wave(slot, channel, &w) != 0) bad = -1;
    } else {
      bad = -1;
    }
    /* A bad entry is skipped up to its comma, so the entries after it still take effect although
       the result is -1. */
    p = strchr(p, ',');
    if (p) ++p;
  }
  return bad;
}

void sim_adc3741_start(void) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  for (unsigned slot = 0; slot < SLOTS; ++slot) {
    if ((io[ZPR_VT3741_IO_TYPE + slot] & 0xFFu) != 16 || io[ZPR_VT3741_IO_VARIANT + slot] != 4) continue;
    if (sim_adc3741_set(slot, 0, NULL) != 0) sim_fatal("VT3741 ADC module: no memory for the model");
  }
  /* Read after the slots are fitted, since a wave for an unfitted slot is refused. */
  const char *waves = getenv("ZPR_SIM_ADC3741");
  if (waves && sim_adc3741_waves(waves) != 0) sim_log("VT3741 ADC module: ZPR_SIM_ADC3741 has entries it cannot take");
}

/* Copies the logged conversion times, oldest first, and returns the total since the channel was
   enabled, which can be more than the log holds or out receives. */
unsigned sim_adc3741_conversions(unsigned slot, unsigned channel, uint64_t *out, unsigned max) {
  struct conv *m = conv_of(slot);
  if (!m || channel < 1 || channel > ADCCONV_CHANNELS) return 0;
  step(m);
  const struct channel *ch = &m->ch[channel - 1];
  const unsigned held = ch->logged < ADCCONV_FIFO ? ch->logged : ADCCONV_FIFO;
  for (unsigned k = 0; k < held && k < max; ++k) out[k] = ch->log[(ch->logged - held + k) % ADCCONV_FIFO];
  return ch->logged;
}

/* Gives the value a conversion at ns would store, without converting or changing anything, so a
   test can compare it with what the unit read. */
uint16_t sim_adc3741_sample(unsigned slot, unsigned channel, uint64_t ns) {
  struct conv *m = conv_of(slot);
  if (!m || channel < 1 || channel > ADCCONV_CHANNELS) return 0;
  return raw_at(&m->ch[channel - 1].in, ns);
}

void sim_adc3741_event(unsigned slot, unsigned source, unsigned channel) {
  struct conv *m = conv_of(slot);
  if (m && source < ADCCONV_INT_SOURCES && channel >= 1 && channel <= ADCCONV_CHANNELS) event(m, source, channel);
}
