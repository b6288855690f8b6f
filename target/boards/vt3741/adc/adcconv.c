/* The converter operations both drivers share. The waits are bounded by 1 s of board time:
 * a converter that never answers must not hang the unit. */
#include "adcconv.h"

#include "vt3741.h"
#include "zpr_sim.h"

/* Drives one converter block through 16-bit registers addressed as a base plus an offset, with
   32-bit registers handled as two halves. The set-up functions stop a channel, write its control
   word, burst size and timer, and then let it run; the take functions move FIFO values out as
   fractions of full scale. The caller's parameter struct mirrors burst sizes and interrupt
   enables, and holds the pending channels that the acknowledge records and adcconv_int_pending
   hands out one at a time. */
#define WAIT_S 1.0

extern uint16_t vt3741_debug __attribute__((weak)); /* the board initialisation's */
uint32_t adc3741_debug_word;

/* A weak symbol that nothing defines has a null address, so the address is tested before the value
   is read. */
int adcconv_debug(void) { return ((&vt3741_debug ? vt3741_debug : 0u) | adc3741_debug_word) & 1u; }

uint32_t adcconv_rd(uint32_t conv, uint32_t off) { return sim_reg_read16(conv + off); }
void adcconv_wr(uint32_t conv, uint32_t off, uint32_t value) { sim_reg_write16(conv + off, (uint16_t)value); }
uint32_t adcconv_rd32(uint32_t conv, uint32_t off) {
  uint32_t low = adcconv_rd(conv, off);
  return adcconv_rd(conv, off + ADCCONV_HIGH) << 16 | low;
}
void adcconv_wr32(uint32_t conv, uint32_t off, uint32_t value) {
  adcconv_wr(conv, off + ADCCONV_HIGH, value >> 16);
  adcconv_wr(conv, off, value & 0xFFFFu);
}

int adcconv_reset(uint32_t conv) {
  adcconv_wr(conv, ADCCONV_RESET, 1);
  const double from = vt3741_timebase_fltread();
  while (adcconv_rd(conv, ADCCONV_RESET) != ADCCONV_RESET_RUNNING)
    if (vt3741_timebase_fltread() - from > WAIT_S) return 1;
  return adcconv_rd(conv, ADCCONV_RESET) == ADCCONV_RESET_READY ? 0 : 1;
}

uint32_t adcconv_selftest(uint32_t conv) {
  const double from = vt3741_timebase_fltread();
  for (;;) {
    /* The status is read before the time is checked, so a pass seen on the last round still
       counts. */
    const uint32_t s = adcconv_rd32(conv, ADCCONV_SELFTEST);
    if (s & ADCCONV_SELFTEST_PASSED) return 0;
    if (vt3741_timebase_fltread() - from > WAIT_S) return s;
  }
}

int adcconv_wait_ready(uint32_t conv, int channel) {
  const double from = vt3741_timebase_fltread();
  while (!(adcconv_rd(conv, adcconv_ch(channel, ADCCONV_CH_READY)) & 1u))
    if (vt3741_timebase_fltread() - from > WAIT_S) return 0;
  return 1;
}

/* Every change reads both halves and writes the high half before the low one. */
void adcconv_channel_control(uint32_t conv, uint16_t mask, int operation) {
  /* The channels share one enable word, so reading, changing and writing it must stay under the
     lock; a change made in between would be overwritten. */
  const uint32_t lock = vt3741_lock();
  const uint64_t from = sim_tsc_read();
  uint32_t v = adcconv_rd32(conv, ADCCONV_ENABLE);
  switch (operation) {
    case ADC_TP_CH_RUN: v |= mask; break;
    case ADC_TP_CH_RESTART:
      /* A restart needs two writes: with 0x3 running and mask 0x2, 0x1 goes out first, then the
         word is read again and 0x3 is written. */
      v &= ~(uint32_t)mask;
      adcconv_wr32(conv, ADCCONV_ENABLE, v);
      v = adcconv_rd32(conv, ADCCONV_ENABLE) | mask;
      break;
    /* The immediate-end bits sit in the upper half: mask 0x0001 becomes 0x00010000, and the run
       bits stay as they are. */
    case ADC_TP_CH_END_NOW: v |= (uint32_t)mask << 16; break;
    default: v &= ~(uint32_t)mask; break;
  }
  adcconv_wr32(conv, ADCCONV_ENABLE, v);
  torlib_check_int_lock_duration(sim_tsc_read() - from);
  vt3741_unlock(lock);
}

/* The mask in clear also confines set, so a value too wide for its field cannot spill into its
   neighbours. */
static void control_change(uint32_t conv, int channel, uint32_t clear, uint32_t set) {
  const uint32_t at = adcconv_ch(channel, ADCCONV_CH_CONTROL);
  adcconv_wr32(conv, at, (adcconv_rd32(conv, at) & ~clear) | (set & clear));
}

void adcconv_source_set(uint32_t conv, int channel, int source) {
  control_change(conv, channel, ADCCONV_CTRL_SOURCE, (uint32_t)source << 8);
}

/* Ticks are 10 ns, rounded to the nearest: 1e-3 s gives 100000.5, cut to 100000. */
uint32_t adc_tp_timer_value(double period) {
  const double t = period * 1e8 + 0.5;
  if (!(t >= 1.0)) return 0; /* negative, below one tick, or not a number */
  /* The limit comes before the cast, because converting a double beyond the range of uint32_t is
     undefined. */
  if (t >= (double)ADCCONV_TIMER_MAX) return ADCCONV_TIMER_MAX;
  return (uint32_t)t;
}

uint16_t adc_tp_burst_size_value(int size) {
  return (uint16_t)(size < 1 ? 1 : size > (int)ADCCONV_FIFO ? (int)ADCCONV_FIFO : size);
}

void adcconv_timer_set(uint32_t conv, int channel, double period) {
  adcconv_wr32(conv, adcconv_ch(channel, ADCCONV_CH_TIMER), adc_tp_timer_value(period));
}

void adcconv_burst_mode_set(uint32_t conv, int channel, int mode) {
  control_change(conv, channel, ADCCONV_CTRL_BURST_MODE, (uint32_t)mode << 16);
}

void adcconv_burst_size_set(uint32_t conv, int channel, int size, adc_tp_params_struct *p) {
  const uint16_t n = adc_tp_burst_size_value(size);
  adcconv_wr(conv, adcconv_ch(channel, ADCCONV_CH_SIZE), n);
  if (p && adcconv_in_range(channel)) p->burst_size[channel - 1] = n;
}

void adcconv_burst_trigger_set(uint32_t conv, int channel, int trigger) {
  control_change(conv, channel, ADCCONV_CTRL_BURST_TRIGGER, (uint32_t)trigger);
}

/* Channel 1 is bit 0, so channel 4 gives 0x0008. A channel out of range gives an empty mask, which
   changes no bit of the word it is applied to. */
static uint16_t channel_bit(int channel) { return adcconv_in_range(channel) ? (uint16_t)(1u << (channel - 1)) : 0; }

void adcconv_single_init(uint32_t conv, int channel, int source, double period, adc_tp_params_struct *p) {
  adcconv_channel_control(conv, channel_bit(channel), ADC_TP_CH_STOP);
  adcconv_wr32(conv, adcconv_ch(channel, ADCCONV_CH_CONTROL), ADCCONV_CTRL_BURST_MODE | ((uint32_t)source & 0xFu) << 8);
  adcconv_burst_size_set(conv, channel, 1, p);
  if (source == (int)ADCCONV_SOURCE_TIMER) adcconv_timer_set(conv, channel, period);
  adcconv_channel_control(conv, channel_bit(channel), ADC_TP_CH_RUN);
  /* Without the timer nothing here would start the conversion, so one software trigger follows,
     after the channel has been enabled. */
  if (source != (int)ADCCONV_SOURCE_TIMER) adcconv_wr32(conv, ADCCONV_SW_TRIGGER, channel_bit(channel));
}

void adcconv_burst_init(uint32_t conv, int channel, int mode, int size, int trigger, int source, double period,
                        adc_tp_params_struct *p) {
  adcconv_channel_control(conv, channel_bit(channel), ADC_TP_CH_STOP);
  /* Mode 1 leaves the trigger field at 0. Mode 0 with source 4 and trigger 7 gives 0x00407; mode 1
     with source 2 gives 0x10200 whatever the trigger. */
  const uint32_t control = (((uint32_t)source << 8) & ADCCONV_CTRL_SOURCE) |
                           (mode == 1 ? 0u : (uint32_t)trigger & ADCCONV_CTRL_BURST_TRIGGER) |
                           (((uint32_t)mode << 16) & ADCCONV_CTRL_BURST_MODE);
  adcconv_wr32(conv, adcconv_ch(channel, ADCCONV_CH_CONTROL), control);
  adcconv_burst_size_set(conv, channel, size, p);
  if (source == (int)ADCCONV_SOURCE_TIMER) adcconv_timer_set(conv, channel, period);
  adcconv_channel_control(conv, channel_bit(channel), ADC_TP_CH_RUN);
}

/* The result stays below 1: 32768 gives 0.5 and 65535 gives 65535/65536. */
double adcconv_value(uint32_t raw) { return (double)(raw & 0xFFFFu) / 65536.0; }

/* Every value is read from the same FIFO address. A null array counts as capacity 0, so the FIFO
   is not read at all. */
static unsigned take(uint32_t conv, int channel, unsigned n, double *values, unsigned capacity) {
  if (!values) capacity = 0;
  if (n > capacity) n = capacity;
  for (unsigned k = 0; k < n; ++k) values[k] = adcconv_value(adcconv_rd(conv, adcconv_ch(channel, ADCCONV_CH_FIFO)));
  return n;
}

unsigned adcconv_burst_take(uint32_t conv, int channel, uint16_t ack, uint16_t count, double *values,
                            unsigned capacity) {
  unsigned n = count == 0xFFFFu ? adcconv_rd(conv, adcconv_ch(channel, ADCCONV_CH_SIZE)) : count;
  adcconv_wr(conv, adcconv_ch(channel, ADCCONV_CH_BURST_ACK), ack);
  return take(conv, channel, n, values, capacity);
}

unsigned adcconv_immediate_take(uint32_t conv, int channel, uint16_t *count, double *values, unsigned capacity) {
  unsigned n = adcconv_rd(conv, adcconv_ch(channel, ADCCONV_CH_COUNT));
  adcconv_wr(conv, adcconv_ch(channel, ADCCONV_CH_BURST_ACK), 0);
  n = take(conv, channel, n, values, capacity);
  /* The caller gets the number moved, which is less than the number converted when the capacity
     cut it. */
  if (count) *count = (uint16_t)n;
  return n;
}

void adcconv_int_switch(uint32_t conv, unsigned source, int channel, adc_tp_params_struct *p, int on) {
  const uint16_t bit = channel_bit(channel);
  uint32_t v = adcconv_rd(conv, adcconv_int_enable(source));
  v = on ? v | bit : v & ~(uint32_t)bit;
  adcconv_wr(conv, adcconv_int_enable(source), v);
  /* This copy must follow the register, because adcconv_int_ack decides from it which channels
     become pending. */
  if (p) p->irq[source].enabled = (uint16_t)(on ? p->irq[source].enabled | bit : p->irq[source].enabled & ~bit);
}

/* Only enabled channels become pending, so that no channel nobody enabled is dispatched;
 * every raised bit and every bit not enabled is cleared. */
void adcconv_int_ack(uint32_t conv, unsigned source, adc_tp_params_struct *p) {
  const uint32_t status = adcconv_rd(conv, adcconv_int_status(source));
  const uint16_t enabled = p ? p->irq[source].enabled : 0;
  if (p) p->irq[source].pending |= (uint16_t)(status & enabled);
  /* An enabled channel whose bit was not seen is left out of the write: status 0x1 with enabled
     0x3 writes 0xFFFD, so an event on channel 2 arriving after the read is kept. */
  adcconv_wr(conv, adcconv_int_status(source), (status | (uint16_t)~enabled) & 0xFFFFu);
}

/* Takes the lowest channel first and removes it: 0x6 gives 2, then 3, then 0. The test for an
   empty mask must come first, as __builtin_ctz is undefined for 0. */
int adc_tp_next_pending(uint16_t *mask) {
  if (!mask || !*mask) return 0;
  const int bit = __builtin_ctz(*mask);
  *mask &= (uint16_t) ~(1u << bit);
  return bit + 1;
}

int adcconv_int_pending(unsigned source, adc_tp_params_struct *p) {
  return p ? adc_tp_next_pending(&p->irq[source].pending) : 0;
}
