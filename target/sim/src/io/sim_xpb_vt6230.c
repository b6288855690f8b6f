/* VT6230 engine HIL board model (see zpr_xpb_vt6230.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zpr_sim.h"
#include "zpr_sim_ser16550.h"
#include "zpr_xpb_icu.h"
#include "zpr_xpb_sim.h"
#include "zpr_xpb_vt6230.h"
#include "../../abi/zpr_vt6230_pins_abi.h"
#include "sim_internal.h"
#include "sim_xpb_internal.h"
#include "zpr_xpb_timing.h"
#include "zpr_xpb_vt6204.h"

#define WORDS (SIM_VT6230_WINDOW / 4u)
#define REG(r) ((SIM_VT6230_REGS + (r)) / 4u)
#define DSP_WORD(w) (SIM_VT6230_DSP / 4u + (w))
#define SEM_WORD(k) (SIM_VT6230_SEM / 4u + (k)-1u)
#define DSP_ERROR DSP_WORD(0x3FFEu)
#define MODE REG(0x0Cu)
#define MODE_DSP_RUN (1u << 28)
#define FIFO_IGN REG(0x20u)
#define FIFO_INJ REG(0x24u)
#define ADC REG(0x28u)
#define BIT_IO REG(0x2Cu)
#define UART0 REG(0x2A0u)
#define APU_POSITION REG(0x10u)
#define APU_VELOCITY REG(0x14u)
#define MODE_APU_RUN (1u << 3)
#define STEPS 8192u
#define POSITION_SLAVE 0u
#define FIFO_DEPTH 256u
#define FIFO_EMPTY 0x80000000u

struct fifo {
  uint32_t words[FIFO_DEPTH];
  unsigned head, count;
};

struct board {
  unsigned slot;
  uint32_t *mem;
  int32_t start_after, start_left;
  int32_t bad_word; /* DSP word that reads back wrong, -1 none */
  int32_t sem_hold[8];
  uint64_t sem_reads[8];
  int32_t adc_busy_reads, adc_busy_left;
  uint64_t adc_reads;
  struct fifo fifo[2];
  uint32_t inputs;
  uint32_t states; /* ignition (bits 16-23) and injection (24-30) output states */
  /* APU: the position register at t0 and the last step whose interrupts were latched. */
  uint64_t apu_t0;
  uint32_t apu_p0, apu_step;
  uint64_t apu_units;        /* units moved since t0 at the last update */
  uint32_t position_pending; /* channels 1-8 in bits 0-7 */
  /* Pulse scripts: per family, channel and edge the board time a time edge is due (0:
   * not armed), and each channel's last start. */
  uint64_t script_due[2][8][8], script_start[2][8];
  struct zpr_vt6230_pins *pins; /* the slot's page; outputs go to it */
  /* Speed counters 1-3 (words 0x3FFB-0x3FFD): the share of board time each application
   * part runs while the DSP runs, counted at 20 MHz from busy_t on; busy_rest the fraction
   * of a count not yet added. */
  double busy[3], busy_rest[3];
  uint64_t busy_t;
};

static struct board *boards[ZPR_XPB_SLOTS];

static struct board *board(unsigned slot) { return slot < ZPR_XPB_SLOTS ? boards[slot] : NULL; }

/* The pins whose inputs the model takes: only while a host stands at them, so that a
 * board nobody drives keeps the inputs its registers hold. */
static const struct zpr_vt6230_pins *host(const struct board *b) {
  return b->pins && __atomic_load_n(&b->pins->in_use, __ATOMIC_ACQUIRE) ? b->pins : NULL;
}

static int sem_of(uint32_t w) { return w >= SEM_WORD(1) && w <= SEM_WORD(8) ? (int)(w - SEM_WORD(1)) : -1; }

static uint32_t fifo_pop(struct fifo *f) {
  if (!f->count) return FIFO_EMPTY;
  uint32_t v = f->words[f->head];
  f->head = (f->head + 1) % FIFO_DEPTH;
  --f->count;
  return v;
}

/* The speed counters brought to now. */
static void dsp_count_update(struct board *b) {
  uint64_t now = sim_tsc_read();
  if (b->mem[MODE] & MODE_DSP_RUN && now > b->busy_t)
    for (unsigned k = 0; k < 3; ++k) {
      double n = b->busy[k] * (double)(now - b->busy_t) * 20e6 / (double)sim_tsc_hz() + b->busy_rest[k];
      b->busy_rest[k] = n - (double)(uint32_t)n;
      b->mem[DSP_WORD(0x3FFBu + k)] += (uint32_t)n;
    }
  b->busy_t = now;
}

static int speed_word(uint32_t w) { return w >= DSP_WORD(0x3FFBu) && w <= DSP_WORD(0x3FFDu); }

/* ---- APU: the angle moves at the written velocity while the run bit is set ------------ */

/* Velocity bits 16-31 are 1/16384 step per microsecond; the position register holds the
 * step in bits 19-31, so it moves by velocity x 32 register units per microsecond. */
static uint64_t apu_units(const struct board *b, uint64_t now) {
  if (now < b->apu_t0) return 0;
  unsigned __int128 units = (unsigned __int128)(b->mem[APU_VELOCITY] >> 16) * 32u * (now - b->apu_t0) * 1000000u;
  return (uint64_t)(units / sim_tsc_hz());
}

static uint32_t apu_position_now(const struct board *b, uint64_t now) {
  if (!(b->mem[MODE] & MODE_APU_RUN)) return b->mem[APU_POSITION];
  return b->apu_p0 + (uint32_t)apu_units(b, now);
}

static int fifo_push(struct board *b, unsigned fifo, uint32_t word);

/* Board time (clock ticks) at which the angle unit has moved `units` register units since
 * its rebase: the first tick whose position has reached them. */
static uint64_t apu_time_of(const struct board *b, uint64_t units) {
  unsigned __int128 per_us = (unsigned __int128)(b->mem[APU_VELOCITY] >> 16) * 32u * 1000000u;
  if (!per_us) return UINT64_MAX;
  return b->apu_t0 + (uint64_t)(((unsigned __int128)units * sim_tsc_hz() + per_us - 1) / per_us);
}

/* Whether a channel's family records pulse ends as times, and its unit in microseconds. */
static unsigned time_unit_us(const struct board *b, unsigned fifo, unsigned ch) {
  uint32_t capture = b->mem[REG(0x34u)];
  if (fifo) return b->mem[MODE] & 1u << 21 ? (capture & 1u << 3 ? 1u : 4u) : 0u;
  unsigned g = ch < 6 ? 0 : ch - 5;
  return capture & 1u << (7 + g) ? (capture & 1u << g ? 1u : 4u) : 0u;
}

/* The time from a channel's last start to board time t in its time mode's units. */
static uint32_t time_since_start(const struct board *b, unsigned fifo, unsigned ch, uint64_t t) {
  uint64_t hz = sim_tsc_hz();
  return (uint32_t)(((unsigned __int128)(t - b->script_start[fifo][ch]) * 1000000u + hz / 2) / hz /
                    time_unit_us(b, fifo, ch));
}

/* Edge e of a channel's script happens at board time t (angle unit at pos): its event word,
 * and the next edge armed when it is a time edge. Starts carry the angle; ends the angle,
 * or in a time mode the time since the channel's last start. */
static void script_edge(struct board *b, unsigned fifo, unsigned ch, unsigned e, uint64_t t, uint32_t pos) {
  const uint32_t *script = fifo ? b->pins->inj_script[ch] : b->pins->ign_script[ch];
  const int start = (script[e] & ZPR_VT6230_EDGE_START) != 0;
  uint32_t value = pos >> 14;
  if (start) b->script_start[fifo][ch] = t;
  else if (time_unit_us(b, fifo, ch)) value = time_since_start(b, fifo, ch, t);
  fifo_push(b, fifo, ch | (start ? 1u << 5 : 0u) | (value & 0x3FFFFu) << 13);
  if (e + 1 < 8) b->script_due[fifo][ch][e + 1] = 0;
  if (e + 1 < 8 && (script[e + 1] & ZPR_VT6230_EDGE) && (script[e + 1] & ZPR_VT6230_EDGE_TIME)) {
    uint64_t ticks = ((unsigned __int128)(script[e + 1] & ZPR_VT6230_EDGE_US) * sim_tsc_hz() + 999999u) / 1000000u;
    b->script_due[fifo][ch][e + 1] = t + (ticks ? ticks : 1u);
  }
}

/* The time edges due up to board time `until`, earliest first. */
static void play_time_edges(struct board *b, uint64_t until) {
  for (;;) {
    unsigned bf = 0, bc = 0, be = 0;
    uint64_t best = 0;
    for (unsigned f = 0; f < 2; ++f)
      for (unsigned c = 0; c < 8; ++c)
        for (unsigned e = 0; e < 8; ++e) {
          uint64_t d = b->script_due[f][c][e];
          if (d && d <= until && (!best || d < best)) best = d, bf = f, bc = c, be = e;
        }
    if (!best) return;
    b->script_due[bf][bc][be] = 0;
    script_edge(b, bf, bc, be, best, apu_position_now(b, best));
  }
}

/* The pulse scripts' angle events at step k (reached at board time t): the end of cycle
 * first when k starts a cycle, which also arms a script that begins with a time edge. */
static void play_scripts(struct board *b, uint32_t k, uint64_t t) {
  for (unsigned fifo = 0; fifo < 2; ++fifo)
    for (unsigned ch = 0; ch < 8; ++ch) {
      const uint32_t *script = fifo ? b->pins->inj_script[ch] : b->pins->ign_script[ch];
      if (k == 0 && (script[0] & ZPR_VT6230_EDGE)) {
        /* The cycle's end closes a pulse still open: in a time mode with its length. */
        uint32_t end = time_unit_us(b, fifo, ch) ? time_since_start(b, fifo, ch, t) : STEPS * 32u - 1u;
        fifo_push(b, fifo, ch | 1u << 4 | (end & 0x3FFFFu) << 13);
        if (script[0] & ZPR_VT6230_EDGE_TIME) {
          uint64_t ticks = ((unsigned __int128)(script[0] & ZPR_VT6230_EDGE_US) * sim_tsc_hz() + 999999u) / 1000000u;
          b->script_due[fifo][ch][0] = t + (ticks ? ticks : 1u);
        }
      }
      for (unsigned e = 0; e < 8; ++e)
        if ((script[e] & ZPR_VT6230_EDGE) && !(script[e] & ZPR_VT6230_EDGE_TIME) && (script[e] & 0x1FFFu) == k)
          script_edge(b, fifo, ch, e, t, k << 19);
    }
}

/* Brings the position to now and latches the position interrupts of the steps passed;
 * the scripts' events of those steps and the time edges between them in board-time order. */
static void apu_update(struct board *b) {
  if (!(b->mem[MODE] & MODE_APU_RUN)) return;
  uint64_t now = sim_tsc_read();
  uint32_t pos = apu_position_now(b, now);
  uint32_t step = pos >> 19, passed = (step - b->apu_step) % STEPS;
  uint64_t units_now = apu_units(b, now);
  uint32_t frac = b->mem[APU_POSITION] & 0x7FFFFu; /* the last update's position in its step */
  for (uint32_t i = 1; i <= passed; ++i) {
    uint32_t k = (b->apu_step + i) % STEPS;
    b->position_pending |= b->mem[k] >> 24;
    if (host(b)) {
      uint64_t t = apu_time_of(b, b->apu_units + (uint64_t)i * (1u << 19) - frac);
      if (t > now) t = now;
      play_time_edges(b, t ? t - 1 : 0);
      play_scripts(b, k, t);
    }
  }
  if (host(b)) play_time_edges(b, now);
  b->apu_step = step;
  b->apu_units = units_now;
  b->mem[APU_POSITION] = pos;
  if (b->position_pending) sim_xpb_slave_request(b->slot, POSITION_SLAVE);
}

/* After a change of position, velocity or run bit: the motion starts again from here. */
static void apu_rebase(struct board *b) {
  b->apu_t0 = sim_tsc_read();
  b->apu_p0 = b->mem[APU_POSITION];
  b->apu_step = b->apu_p0 >> 19;
  b->apu_units = 0;
}

/* ---- pins ------------------------------------------------------------------------------- */

#define CLOCK 20000000.0

static unsigned nibble(uint32_t reg_value, unsigned c) { return reg_value >> (4u * (c - 1u)) & 0xFu; }

/* A timing input's measurement word from the pins: the period count of a frequency, or
 * the high and low counts of a PWM, on the channel's prescaled counter. */
static uint32_t timing_input(const struct board *b, unsigned c) {
  const struct zpr_vt6230_pins *p = b->pins;
  double clock = CLOCK / (double)(1u << nibble(b->mem[REG(0x160u)], c));
  int extended = (b->mem[REG(0x168u)] & 1u << 28) != 0;
  uint32_t mask = extended ? 0xFFFFu : 0x3FFFu;
  if (p->in_frequency[c - 1] > 0) return (uint32_t)(clock / p->in_frequency[c - 1]);
  double total = p->in_period[c - 1] * clock;
  if (!(total > 0)) return 0;
  uint32_t n = (uint32_t)total, high = (uint32_t)(n * p->in_duty[c - 1]);
  return (high & mask) << 16 | ((n - high) & mask);
}

/* The outputs as the driver wrote them, timing outputs also decoded. */
static void publish_output(struct board *b, uint32_t w) {
  struct zpr_vt6230_pins *p = b->pins;
  if (w >= REG(0x240u) && w <= REG(0x26Cu)) p->dac[w - REG(0x240u)] = b->mem[w];
  else if (w >= REG(0x280u) && w <= REG(0x294u)) p->resistance[w - REG(0x280u)] = b->mem[w];
  else if (w == REG(0x27Cu)) p->threshold = b->mem[w];
  else if (w == BIT_IO) p->bits_out = b->mem[w] & 0xFFFFu;
  else if (w >= REG(0x100u) && w <= REG(0x114u)) {
    unsigned c = w - REG(0xFCu);
    uint32_t v = b->mem[w], pre = nibble(b->mem[REG(0x164u)], c);
    int frequency = (b->mem[REG(0x168u)] >> (21u + c) & 1u) != 0;
    p->timing_out[c - 1] = v;
    p->out_period[c - 1] = p->out_duty[c - 1] = p->out_frequency[c - 1] = 0;
    if (frequency && v && !(v & 0xC0000000u)) {
      p->out_frequency[c - 1] = CLOCK / (double)(1u << pre) / (double)v;
    } else if (!frequency) {
      uint32_t high = v >> 16, low = v & 0xFFFFu;
      p->out_period[c - 1] = (double)((uint64_t)(high + low) << pre) / CLOCK;
      p->out_duty[c - 1] = high + low ? (double)high / (double)(high + low) : 0;
    }
  }
}

/* The slot's page of the board's object, cleared: nobody stands at the pins yet. */
static void pins_attach(struct board *b) {
  _Static_assert(sizeof(struct zpr_vt6230_pins) <= ZPR_SLOT_PAGE_SIZE, "the pins fit their page");
  b->pins = sim_slot_page(b->slot);
  if (!b->pins) return;
  memset(b->pins, 0, ZPR_SLOT_PAGE_SIZE);
  b->pins->size = ZPR_VT6230_PINS_SIZE;
  b->pins->magic = ZPR_VT6230_PINS_MAGIC;
}

struct zpr_vt6230_pins *sim_vt6230_pins(unsigned slot) {
  struct board *b = board(slot);
  return b ? b->pins : NULL;
}

void sim_vt6230_pins_publish(unsigned slot) {
  struct board *b = board(slot);
  struct sim_vt6230_apu_view v;
  if (!b || !b->pins || sim_vt6230_apu_view(slot, &v) != 0) return;
  b->pins->apu_step = v.step;
  b->pins->crank = v.crank;
  b->pins->cam1 = v.cam1;
  b->pins->cam2 = v.cam2;
  b->pins->windows = v.windows;
  b->pins->positions = sim_vt6230_position_take(slot);
}

static uint32_t model_read(void *ctx, uint32_t off, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t w = off / 4u;
  if (w >= WORDS) return 0;
  if (w >= UART0 && w < UART0 + 8u) {
    sim_ser16550 *u = sim_xpb_serial_uart(b->slot, 0);
    return u ? sim_ser16550_read(u, w - UART0) : 0;
  }
  int k = sem_of(w);
  if (k >= 0) {
    ++b->sem_reads[k];
    if (b->sem_hold[k] == 0) return b->mem[w];
    if (b->sem_hold[k] > 0) --b->sem_hold[k];
    return b->mem[w] | 0x10000u;
  }
  if (b->bad_word >= 0 && w == DSP_WORD((uint32_t)b->bad_word)) return b->mem[w] ^ 1u;
  if (w == APU_POSITION || w == FIFO_IGN || w == FIFO_INJ) apu_update(b); /* events up to now */
  if (speed_word(w)) dsp_count_update(b);
  const struct zpr_vt6230_pins *p = host(b);
  if (p && w >= REG(0xC0u) && w <= REG(0xDCu)) {
    unsigned c = 2 * (w - REG(0xC0u)); /* odd channel c + 1 low, even c + 2 high */
    return (p->adc[c] & 0xFFFu) | (p->adc[c + 1] & 0xFFFu) << 16;
  }
  if (p && w >= REG(0x140u) && w <= REG(0x15Cu)) return timing_input(b, w - REG(0x13Cu));
  if (p && w == BIT_IO) return (p->bits_in & 0xFFFFu) << 16 | (b->mem[w] & 0xFFFFu);
  switch (w) {
    case DSP_ERROR:
      if ((b->mem[MODE] & MODE_DSP_RUN) && b->start_left > 0 && --b->start_left == 0) b->mem[w] = 0;
      return b->mem[w];
    case FIFO_IGN: return fifo_pop(&b->fifo[0]);
    case FIFO_INJ: return fifo_pop(&b->fifo[1]);
    case ADC:
      ++b->adc_reads;
      if (b->adc_busy_left > 0) {
        --b->adc_busy_left;
        return b->states | 0x80000000u;
      }
      return b->states;
    case BIT_IO: return b->inputs << 16 | (b->mem[w] & 0xFFFFu);
    default: return b->mem[w];
  }
}

static void model_write(void *ctx, uint32_t off, uint32_t value, unsigned width) {
  struct board *b = ctx;
  (void)width;
  uint32_t w = off / 4u;
  if (w >= WORDS) return;
  if (w >= UART0 && w < UART0 + 8u) {
    sim_ser16550 *u = sim_xpb_serial_uart(b->slot, 0);
    if (u) sim_ser16550_write(u, w - UART0, (uint8_t)value);
    return;
  }
  if (speed_word(w) || w == MODE) dsp_count_update(b);
  if (w == MODE || w == APU_POSITION || w == APU_VELOCITY) {
    uint32_t before = b->mem[w];
    apu_update(b);
    b->mem[w] = value;
    apu_rebase(b);
    /* Leaving reset starts the application's count again. */
    if (w == MODE && (value & MODE_DSP_RUN) && !(before & MODE_DSP_RUN))
      b->start_left = b->start_after < 0 ? 0 : b->start_after + 1;
    return;
  }
  switch (w) {
    case FIFO_IGN:
    case FIFO_INJ: return; /* the driver's reset word: the FIFO keeps its events */
    case ADC:
      b->adc_busy_left = b->adc_busy_reads;
      b->mem[w] = value & 3u;
      return;
    default: b->mem[w] = value;
  }
  if (b->pins) publish_output(b, w);
}

static const sim_device_ops ops = {.read = model_read, .write = model_write};

int sim_vt6230_set(unsigned slot) {
  if (slot >= ZPR_XPB_SLOTS) return -1;
  struct board *b = boards[slot];
  if (!b) {
    b = calloc(1, sizeof *b);
    if (b) b->mem = calloc(WORDS, sizeof(uint32_t));
    if (!b || !b->mem) {
      free(b);
      return -1;
    }
    boards[slot] = b;
  }
  uint32_t *mem = b->mem;
  memset(mem, 0, WORDS * sizeof(uint32_t));
  memset(b, 0, sizeof *b);
  b->mem = mem;
  b->slot = slot;
  b->start_after = 3;
  b->bad_word = -1;
  b->adc_busy_reads = 2;
  pins_attach(b);
  return sim_xpb_model_set(slot, NULL, &ops, b);
}

uint32_t *sim_vt6230_word(unsigned slot, uint32_t offset) {
  struct board *b = board(slot);
  return b && offset / 4u < WORDS ? &b->mem[offset / 4u] : NULL;
}

void sim_vt6230_dsp_start_after(unsigned slot, int32_t reads) {
  struct board *b = board(slot);
  if (b) b->start_after = reads;
}

void sim_vt6230_sem_hold(unsigned slot, unsigned k, int32_t reads) {
  struct board *b = board(slot);
  if (b && k >= 1 && k <= 8) b->sem_hold[k - 1] = reads;
}

uint64_t sim_vt6230_sem_reads(unsigned slot, unsigned k) {
  struct board *b = board(slot);
  return b && k >= 1 && k <= 8 ? b->sem_reads[k - 1] : 0;
}

void sim_vt6230_dsp_count(unsigned slot, uint32_t c1, uint32_t c2, uint32_t c3) {
  struct board *b = board(slot);
  if (!b) return;
  b->mem[DSP_WORD(0x3FFBu)] += c1;
  b->mem[DSP_WORD(0x3FFCu)] += c2;
  b->mem[DSP_WORD(0x3FFDu)] += c3;
}

void sim_vt6230_dsp_busy(unsigned slot, unsigned k, double share) {
  struct board *b = board(slot);
  if (!b || k < 1 || k > 3) return;
  dsp_count_update(b);
  b->busy[k - 1] = share < 0 ? 0 : share > 1 ? 1 : share;
}

void sim_vt6230_adc_busy_reads(unsigned slot, int32_t reads) {
  struct board *b = board(slot);
  if (b) b->adc_busy_reads = reads;
}

uint64_t sim_vt6230_adc_status_reads(unsigned slot) {
  struct board *b = board(slot);
  return b ? b->adc_reads : 0;
}

static int fifo_push(struct board *b, unsigned fifo, uint32_t word) {
  if (fifo > 1 || b->fifo[fifo].count == FIFO_DEPTH) return -1;
  struct fifo *f = &b->fifo[fifo];
  f->words[(f->head + f->count++) % FIFO_DEPTH] = word;
  return 0;
}

int sim_vt6230_fifo_push(unsigned slot, unsigned fifo, uint32_t word) {
  struct board *b = board(slot);
  return b ? fifo_push(b, fifo, word) : -1;
}

void sim_vt6230_bit_inputs(unsigned slot, uint32_t bits) {
  struct board *b = board(slot);
  if (b) b->inputs = bits & 0xFFFFu;
}

void sim_vt6230_dsp_bad_word(unsigned slot, int32_t word) {
  struct board *b = board(slot);
  if (b) b->bad_word = word;
}

unsigned sim_vt6230_fifo_count(unsigned slot, unsigned fifo) {
  struct board *b = board(slot);
  return b && fifo <= 1 ? b->fifo[fifo].count : 0;
}

void sim_vt6230_output_states(unsigned slot, uint32_t ignition, uint32_t injection) {
  struct board *b = board(slot);
  if (b) b->states = (ignition & 0xFFu) << 16 | (injection & 0x7Fu) << 24;
}

int sim_vt6230_apu_view(unsigned slot, struct sim_vt6230_apu_view *v) {
  struct board *b = board(slot);
  if (!b || !v) return -1;
  apu_update(b);
  uint32_t step = b->mem[APU_POSITION] >> 19, mode = b->mem[MODE];
  uint32_t crank = (mode >> 4 & 7u), cam1 = (mode >> 7 & 7u), cam2 = (mode >> 10 & 7u);
  v->step = step;
  v->crank = (int8_t)((b->mem[(0x040000u + 0x8000u * crank) / 4u + step] >> 24) ^ 0x80u);
  /* A cam's phase delays its wave: at step k it plays the table's entry k - phase. */
  uint32_t phase = b->mem[REG(0x38u)], at1 = (step - (phase >> 3 & 0x1FFFu)) % STEPS,
           at2 = (step - (phase >> 19 & 0x1FFFu)) % STEPS;
  v->cam1 = (int8_t)((b->mem[(0x080000u + 0x8000u * cam1) / 4u + at1] >> 24) ^ 0x80u);
  v->cam2 = (int8_t)((b->mem[(0x0C0000u + 0x8000u * cam2) / 4u + at2] >> 24) ^ 0x80u);
  v->windows = (uint16_t)(b->mem[0x008000u / 4u + step] >> 24 | (b->mem[0x010000u / 4u + step] >> 24) << 8);
  v->positions = (uint8_t)b->position_pending;
  return 0;
}

uint32_t sim_vt6230_position_take(unsigned slot) {
  struct board *b = board(slot);
  if (!b) return 0;
  apu_update(b);
  uint32_t p = b->position_pending;
  b->position_pending = 0;
  sim_xpb_slave_drop(b->slot, POSITION_SLAVE);
  return p;
}

/* After the serial ports: a VT6230's model takes its fast window and passes the UART on;
 * the timing boards of a HIL frame (VT6204, VT6402) get theirs too. */
void sim_xpb_hil_start(void) {
  for (unsigned slot = 0; slot < ZPR_XPB_SLOTS; ++slot) {
    if (sim_xpb_slot_id(slot) == SIM_XPB_EMPTY_ID) continue;
    if (sim_xpb_slot_type(slot) == 29 && sim_vt6230_set(slot) == 0 && boards[slot]->pins) {
      char key[32], where[96];
      snprintf(key, sizeof key, "vt6230 %u", slot);
      snprintf(where, sizeof where, "%.47s@0x%x", sim_board.shm_name + 1, ZPR_SLOT_PAGES + slot * ZPR_SLOT_PAGE_SIZE);
      sim_directory_note(key, where);
    }
    if (sim_xpb_slot_type(slot) == 34) sim_vt6204_set(slot);
    if (sim_xpb_slot_type(slot) == 22) sim_vt6402_set(slot);
  }
}
