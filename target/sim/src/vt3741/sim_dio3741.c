/* The digital I/O block of the extended I/O FPGA application (zpr_sim_dio3741.h). Levels,
 * measurements and read-backs are worked out from the signals at the instant of the access
 * on the board clock; edges are noticed when the unit touches the block or an input is
 * changed, so an interrupt follows the change that made it on the CPU thread. */
#include "zpr_sim_dio3741.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim_internal.h"
#include "zpr_sim.h"
#include "zpr_sim_modwin3741.h"
#include "zpr_sim_vt3741.h"
#include "zpr_vt3741_abi.h"

/* Answers register accesses from descriptions of signals instead of stored samples. A channel's
   input or output is reduced to a high time, a low time and a phase, and levels, measurements and
   read-backs are computed from that shape. The access handlers run watch around the register code;
   it compares present levels with the last seen ones, sets status bits and raises the slot's
   interrupt line. State is kept per slot and exists from sim_dio3741_set until sim_dio3741_remove,
   and the other entry points report failure or zero without it. */
#define SLOTS SIM_VT3741_SLOTS
#define N DIO3741_CHANNELS
/* Caps a measured half one below 0xFFFF, because 0xFFFF is kept for a side that never ends. */
#define TICKS16_MAX 0xFFFEu

/* A line of 0 means the slot has no interrupt. The mode words hold two bits per channel, eight
   channels to a word. seen_in and seen_out are the levels at the last watch, against which edges
   are judged. */
struct dio {
  unsigned slot, line;
  uint32_t base;
  uint16_t out_mode, int_control;
  uint16_t function[N], measure[N], gen_setup[N];
  uint32_t generator[N];
  uint16_t in_int_mode[5], out_int_mode[5];
  uint16_t in_status[DIO3741_PORTS], out_status[DIO3741_PORTS], out_levels[DIO3741_PORTS];
  uint16_t subint_flag, subint_ack;
  struct sim_dio_input in[N];
  uint8_t seen_in[N], seen_out[N];
};

static struct dio *dios[SLOTS];

/* NULL stands both for a slot out of range and for a slot without a model, so callers need one
   check. */
static struct dio *dio_of(unsigned slot) { return slot < SLOTS ? dios[slot] : NULL; }
/* Ports count from 1 and bits from 0: channel 17 is bit 1 of port 2. Code that indexes the
   per-port arrays subtracts 1 again. */
static unsigned port_of(unsigned h) { return h / 16u + 1u; }
static unsigned bit_of(unsigned h) { return h % 16u; }
/* The range field is an exponent: a value of 3 divides the base clock by 8. */
static double clock_of(uint16_t setup) { return DIO3741_BASE_HZ / (double)(1u << (setup & DIO3741_SETUP_RANGE)); }
static double now_s(void) { return (double)sim_clock_now() / 1e9; }

/* ---- signals ------------------------------------------------------------------------------- */

/* A periodic signal: high for `high` of each `period` seconds; static when one is 0. */
struct shape {
  double high, low, phase;
};

static int shape_level(const struct shape *s, double t) {
  /* The low side is tested first, so a shape with both times 0 is static low. Past these two tests
     both times are positive and the period cannot be 0. */
  if (s->low <= 0) return s->high > 0;
  if (s->high <= 0) return 0;
  const double period = s->high + s->low;
  /* fmod keeps the sign of its first argument, so a time before the phase gives a negative rest
     that is moved up by one period. With high 3, low 1 and phase 0, t = 5 gives x = 1 (high) and t
     = 7.5 gives 3.5 (low). */
  double x = fmod(t - s->phase, period);
  if (x < 0) x += period;
  return x < s->high;
}

static struct shape out_shape(const struct dio *m, unsigned h) {
  /* Static low is the answer for a channel with neither function bit and for a generator whose
     setting gives no signal. */
  struct shape s = {0, 1, 0};
  const uint16_t f = m->function[h];
  /* The generator bit wins over the digital output bit when both are set. */
  if (f & DIO3741_FN_GENERATOR) {
    const uint16_t setup = m->gen_setup[h];
    const double clk = clock_of(setup);
    const uint32_t g = m->generator[h];
    if (setup & DIO3741_SETUP_FREQUENCY) {
      /* Static high is tested before static low, so it wins when both bits are set. A period below
         2 ticks leaves the output low; a period of 10 ticks gives 5 high and 5 low. */
      if (g & DIO3741_STATIC_HIGH) s = (struct shape){1, 0, 0};
      else if (!(g & DIO3741_STATIC_LOW) && (g & DIO3741_PERIOD_MASK) >= 2)
        s = (struct shape){(g & DIO3741_PERIOD_MASK) / 2.0 / clk, (g & DIO3741_PERIOD_MASK) / 2.0 / clk, 0};
    } else {
      const double hi = (double)(g >> 16);
      /* In PWM mode the low half of the word is the whole period, otherwise it is the low time.
         With 3 in the high half and 10 in the low half, the low time is 7 ticks in PWM mode and 10
         without it. */
      const double lo = (setup & DIO3741_SETUP_PWM_MODE) ? (double)(g & 0xFFFFu) - hi : (double)(g & 0xFFFFu);
      s = (struct shape){hi / clk, lo > 0 ? lo / clk : 0, 0};
    }
  } else if (f & DIO3741_FN_DIGOUT) {
    /* A digital output becomes a shape with one side 0, which shape_level treats as static. */
    const int level = (m->out_levels[port_of(h) - 1] >> bit_of(h)) & 1u;
    s = (struct shape){(double)level, (double)!level, 0};
  }
  return s;
}

/* A wired input takes the shape of the output it is connected to, so measurements work on it as on
   a square wave. This cannot loop, since out_shape does not look at inputs. */
static struct shape in_shape(const struct dio *m, unsigned h) {
  const struct sim_dio_input *in = &m->in[h];
  switch (in->kind) {
    case SIM_DIO_SQUARE: {
      /* Here a is the period in seconds, b the duty and c the phase. The duty is clamped to 0..1
         so that neither side becomes negative; the two ends give a static level. */
      const double duty = in->b < 0 ? 0 : in->b > 1 ? 1 : in->b;
      return (struct shape){in->a * duty, in->a * (1 - duty), in->c};
    }
    case SIM_DIO_WIRE: return in->from < N ? out_shape(m, in->from) : (struct shape){0, 1, 0};
    default: return (struct shape){(double)(in->a != 0), (double)(in->a == 0), 0};
  }
}

static int out_level(const struct dio *m, unsigned h, double t) {
  const struct shape s = out_shape(m, h);
  return shape_level(&s, t);
}
static int in_level(const struct dio *m, unsigned h, double t) {
  const struct shape s = in_shape(m, h);
  return shape_level(&s, t);
}

static uint16_t port_levels(const struct dio *m, unsigned port, int (*level)(const struct dio *, unsigned, double)) {
  /* One instant is used for the whole port, so the bits belong together. Bits beyond the last
     channel stay 0. */
  const double t = now_s();
  uint16_t v = 0;
  for (unsigned c = 0; c < 16u && 16u * (port - 1) + c < N; ++c)
    if (level(m, 16u * (port - 1) + c, t)) v |= (uint16_t)(1u << c);
  return v;
}

static uint32_t ticks(double seconds, double clk, uint32_t max) {
  /* Rounds to the nearest tick and compares while still a double, so a long time saturates instead
     of overflowing the conversion. 250 microseconds at 1 MHz is 250 ticks. */
  const double v = floor(seconds * clk + 0.5);
  return v >= max ? max : (uint32_t)v;
}

/* PWM: high ticks in the high half, low ticks in the low half, 0xFFFF for a side that never
 * ends; frequency: period ticks, 0x1FFFFF without edges. */
static uint32_t result(const struct dio *m, unsigned h) {
  const uint16_t setup = m->measure[h];
  const double clk = clock_of(setup);
  const struct shape s = in_shape(m, h);
  /* A side of zero length means there are no edges to measure. */
  const int stat = s.high <= 0 || s.low <= 0;
  if (setup & DIO3741_SETUP_FREQUENCY)
    return stat ? DIO3741_PERIOD_MASK : ticks(s.high + s.low, clk, DIO3741_PERIOD_MASK);
  /* Static high gives 0xFFFF0000 and static low gives 0x0000FFFF. */
  if (stat) return s.high > 0 ? 0xFFFFu << 16 : 0xFFFFu;
  /* A signal of 3 ticks high and 7 low reads 0x00030007. */
  return ticks(s.high, clk, TICKS16_MAX) << 16 | ticks(s.low, clk, TICKS16_MAX);
}

/* ---- interrupts -------------------------------------------------------------------------------- */

static void subint(struct dio *m, unsigned k) {
  /* The FPGA's flag bits hold an event until the unit writes them back: a second one before
   * that is the same event. */
  m->subint_flag |= (uint16_t)(1u << k);
  /* The line is raised for a repeated event too, even though its flag bit was already set. */
  if (m->line) sim_intc_raise(m->line);
}

static int wanted(const uint16_t *modes, unsigned h, int was, int now) {
  /* Bit 0 of the mode asks for rising edges and bit 1 for falling ones, so 3 asks for both.
     Channel 9 has its mode in bits 2 and 3 of word 1. */
  const unsigned mode = (modes[h / 8u] >> (2u * (h % 8u))) & 3u;
  return (!was && now && (mode & 1u)) || (was && !now && (mode & 2u));
}

/* Only the net change since the last call counts: a signal that went high and low again in between
   shows no edge. Callers therefore run it on both sides of whatever may change a signal. */
static void watch(struct dio *m) {
  const double t = now_s();
  for (unsigned h = 0; h < N; ++h) {
    const int in = in_level(m, h, t), out = out_level(m, h, t);
    const unsigned p = port_of(h) - 1;
    if (in != m->seen_in[h] && wanted(m->in_int_mode, h, m->seen_in[h], in)) {
      m->in_status[p] |= (uint16_t)(1u << bit_of(h));
      /* Input events have one sub-interrupt per port, from 4 upwards, while the outputs share a
         single one. */
      subint(m, 4u + p);
    }
    if (out != m->seen_out[h] && wanted(m->out_int_mode, h, m->seen_out[h], out)) {
      m->out_status[p] |= (uint16_t)(1u << bit_of(h));
      subint(m, DIO3741_SUBINT_OUTPUT);
    }
    /* The levels are stored even when no mode asked for the edge, so a mode switched on later does
       not report an old change. */
    m->seen_in[h] = (uint8_t)in, m->seen_out[h] = (uint8_t)out;
  }
}

/* ---- registers ---------------------------------------------------------------------------- */

/* Index of a per-channel cell at base with the given stride, or -1. */
static int cell(uint32_t off, uint32_t base, uint32_t stride, int *high) {
  /* The output flag is left untouched here, so callers start it at 0. */
  if (off < base || off >= base + stride * N) return -1;
  const uint32_t rel = off - base;
  *high = stride == 16u && rel % 16u == DIO3741_HIGH;
  /* A cell matches at its start or, with stride 16, at its high half as well; other offsets inside
     the stride give -1. */
  return rel % stride == 0 || *high ? (int)(rel / stride) : -1;
}

static int port_cell(uint32_t off, uint32_t base) {
  /* The base is the register of port 1, while the returned index counts from 0 to suit the arrays. */
  return off >= base && off < base + 8u * DIO3741_PORTS && (off - base) % 8u == 0 ? (int)((off - base) / 8u) : -1;
}

static int mode_cell(uint32_t off, uint32_t base) {
  /* The 40 bytes are five cells 8 bytes apart, one for each mode word. */
  return off >= base && off < base + 40u && (off - base) % 8u == 0 ? (int)((off - base) / 8u) : -1;
}

static uint32_t dio_read(struct dio *m, uint32_t off) {
  int high = 0, k;
  if (off == DIO3741_OUT_MODE) return m->out_mode;
  if (off == DIO3741_INT_CONTROL) return m->int_control;
  if (off == DIO3741_SUBINT_FLAG) return m->subint_flag;
  if (off == DIO3741_SUBINT_ACK) return m->subint_ack;
  if ((k = cell(off, DIO3741_FUNCTION(0), 8u, &high)) >= 0) return m->function[k];
  if ((k = cell(off, DIO3741_MEASURE_SETUP(0), 8u, &high)) >= 0) return m->measure[k];
  if ((k = cell(off, DIO3741_GEN_SETUP(0), 8u, &high)) >= 0) return m->gen_setup[k];
  /* The halves are worked out separately on each access, so they match as long as the signal or
     its set-up does not change between the two reads. */
  if ((k = cell(off, DIO3741_RESULT(0), 16u, &high)) >= 0) return high ? result(m, k) >> 16 : result(m, k) & 0xFFFFu;
  if ((k = cell(off, DIO3741_GENERATOR(0), 16u, &high)) >= 0)
    return high ? m->generator[k] >> 16 : m->generator[k] & 0xFFFFu;
  if ((k = mode_cell(off, DIO3741_IN_INT_MODE(0))) >= 0) return m->in_int_mode[k];
  if ((k = mode_cell(off, DIO3741_OUT_INT_MODE(0))) >= 0) return m->out_int_mode[k];
  if ((k = port_cell(off, DIO3741_IN_INT_STATUS(1))) >= 0) return m->in_status[k];
  if ((k = port_cell(off, DIO3741_OUT_INT_STATUS(1))) >= 0) return m->out_status[k];
  if ((k = port_cell(off, DIO3741_IN_LEVELS(1))) >= 0) return port_levels(m, (unsigned)k + 1, in_level);
  /* This returns the value last written, whereas the read-back registers give the level the
     channel really has, generators included. */
  if ((k = port_cell(off, DIO3741_OUT_LEVELS(1))) >= 0) return m->out_levels[k];
  if ((k = port_cell(off, DIO3741_OUT_READBACK(1))) >= 0) return port_levels(m, (unsigned)k + 1, out_level);
  /* An offset that matches no register reads 0. */
  return 0;
}

static uint32_t set_half(uint32_t word, int high, uint32_t v) {
  /* The value must fit in 16 bits, because it is merged without masking. */
  return high ? (word & 0xFFFFu) | v << 16 : (word & 0xFFFF0000u) | v;
}

/* Status registers clear the bits written as 1: with 0x6 pending, writing 0x2 leaves 0x4. Results,
   input levels and read-backs match no branch, so writes to them are dropped. The third port's
   output word keeps its low eight bits. */
static void dio_write(struct dio *m, uint32_t off, uint32_t v) {
  int high = 0, k;
  v &= 0xFFFFu;
  if (off == DIO3741_OUT_MODE) m->out_mode = (uint16_t)v;
  else if (off == DIO3741_INT_CONTROL) m->int_control = (uint16_t)v;
  else if (off == DIO3741_SUBINT_FLAG) m->subint_flag &= (uint16_t)~v; /* written-back bits clear */
  else if (off == DIO3741_SUBINT_ACK) m->subint_ack = (uint16_t)v;
  else if ((k = cell(off, DIO3741_FUNCTION(0), 8u, &high)) >= 0) m->function[k] = (uint16_t)v;
  else if ((k = cell(off, DIO3741_MEASURE_SETUP(0), 8u, &high)) >= 0) m->measure[k] = (uint16_t)v;
  else if ((k = cell(off, DIO3741_GEN_SETUP(0), 8u, &high)) >= 0) m->gen_setup[k] = (uint16_t)v;
  else if ((k = cell(off, DIO3741_GENERATOR(0), 16u, &high)) >= 0) m->generator[k] = set_half(m->generator[k], high, v);
  else if ((k = mode_cell(off, DIO3741_IN_INT_MODE(0))) >= 0) m->in_int_mode[k] = (uint16_t)v;
  else if ((k = mode_cell(off, DIO3741_OUT_INT_MODE(0))) >= 0) m->out_int_mode[k] = (uint16_t)v;
  else if ((k = port_cell(off, DIO3741_IN_INT_STATUS(1))) >= 0) m->in_status[k] &= (uint16_t)~v;
  else if ((k = port_cell(off, DIO3741_OUT_INT_STATUS(1))) >= 0) m->out_status[k] &= (uint16_t)~v;
  else if ((k = port_cell(off, DIO3741_OUT_LEVELS(1))) >= 0) m->out_levels[k] = (uint16_t)(k == 2 ? v & 0xFFu : v);
}

static uint32_t mod_read(void *ctx, uint32_t off, unsigned width) {
  struct dio *m = ctx;
  (void)width;
  /* Offsets below the block read as all ones; without this test the subtraction would wrap around. */
  if (off < m->base) return 0xFFFFu;
  /* Edges up to this moment are recorded first, so the flags and status read next are current. */
  watch(m);
  return dio_read(m, off - m->base);
}

static void mod_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct dio *m = ctx;
  (void)width;
  if (off < m->base) return;
  /* The first pass judges earlier edges by the old modes and signals. The second, after the write,
     catches a level the write itself changed, so its interrupt is raised before the access
     returns. */
  watch(m);
  dio_write(m, off - m->base, value);
  watch(m);
}

static const sim_vt3741_module_ops dio_ops = {mod_read, mod_write};

/* ---- set-up and test seams ------------------------------------------------------------------ */

static unsigned first_line(unsigned slot) {
  const uint16_t *io = ((const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
  uint32_t map = (io[ZPR_VT3741_IO_MAP_LO + slot] & 0xFFu) | (io[ZPR_VT3741_IO_MAP_MID + slot] & 0xFFu) << 8;
  if (sim_vt3741_newer()) map |= (uint32_t)(io[ZPR_VT3741_IO_MAP_HI + slot] & 0xFFu) << 16;
  /* The builtin is undefined for 0, so an empty map is answered with 0, which subint takes as no
     line. */
  return map ? (unsigned)__builtin_ctz(map) + 1u : 0u;
}

int sim_dio3741_set(unsigned slot, uint32_t base) {
  if (slot >= SLOTS) return -1;
  if (!dios[slot] && !(dios[slot] = malloc(sizeof *dios[slot]))) return -1;
  struct dio *m = dios[slot];
  /* The handlers are unplugged before the state is cleared. A second call for the same slot reuses
     the memory and starts afresh. */
  sim_vt3741_module_attach(slot, NULL, NULL);
  /* Zeroed state makes every signal low, which agrees with the zeroed seen levels, so the first
     watch finds no edge. */
  memset(m, 0, sizeof *m);
  m->slot = slot, m->base = base, m->line = first_line(slot);
  return sim_vt3741_module_attach(slot, &dio_ops, m);
}

void sim_dio3741_remove(unsigned slot) {
  if (!dio_of(slot)) return;
  /* Detached before the free, so the slot no longer refers to released memory. */
  sim_vt3741_module_attach(slot, NULL, NULL);
  free(dios[slot]);
  dios[slot] = NULL;
}

/* Gives the handlers and their context to a caller that wants to forward accesses itself. Offsets
   still count from the module's start, as the handlers subtract the base. */
const struct sim_vt3741_module_ops *sim_dio3741_ops(unsigned slot, void **ctx) {
  struct dio *m = dio_of(slot);
  if (ctx) *ctx = m;
  return m ? &dio_ops : NULL;
}

int sim_dio3741_input(unsigned slot, unsigned h, const struct sim_dio_input *in) {
  struct dio *m = dio_of(slot);
  /* A wire to a channel that does not exist is refused here and the old signal stays. */
  if (!m || h >= N || !in || (in->kind == SIM_DIO_WIRE && in->from >= N)) return -1;
  watch(m); /* edges up to now belong to the old signal */
  m->in[h] = *in;
  watch(m);
  return 0;
}

int sim_dio3741_output(unsigned slot, unsigned h) {
  struct dio *m = dio_of(slot);
  /* Works out the level for this instant without running watch, so asking for it records no edge. */
  return m && h < N ? out_level(m, h, now_s()) : 0;
}

uint32_t sim_dio3741_generator(unsigned slot, unsigned h) {
  struct dio *m = dio_of(slot);
  return m && h < N ? m->generator[h] : 0;
}

/* Takes entries "slot:channel:kind:numbers" parted by commas. "2:5:square:0.001:0.25:0" puts a 1
   ms period on channel 5 of slot 2, high for 0.25 ms. A bad entry makes the result -1 but the
   later ones are still applied; a null or empty text gives 0. */
int sim_dio3741_inputs(const char *text) {
  int bad = 0;
  for (const char *p = text; p && *p;) {
    unsigned slot = 0, h = 0;
    char kind[16] = "";
    int n = 0;
    struct sim_dio_input in = {0};
    /* sscanf does not count %n in its result, so n staying 0 shows that the last colon is missing. */
    if (sscanf(p, "%u:%u:%15[a-z]:%n", &slot, &h, kind, &n) == 3 && n > 0) {
      /* Numbers left out keep their 0, so a square wave without a duty is static low. */
      if (!strcmp(kind, "square")) in.kind = SIM_DIO_SQUARE, sscanf(p + n, "%lf:%lf:%lf", &in.a, &in.b, &in.c);
      else if (!strcmp(kind, "wire")) in.kind = SIM_DIO_WIRE, sscanf(p + n, "%u", &in.from);
      else in.kind = SIM_DIO_LEVEL, sscanf(p + n, "%lf", &in.a);
      if (sim_dio3741_input(slot, h, &in) != 0) bad = -1;
    } else {
      bad = -1;
    }
    p = strchr(p, ',');
    if (p) ++p;
  }
  return bad;
}
