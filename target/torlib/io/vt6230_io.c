/* VT6230 analog, bit and timing I/O. Scaling is double arithmetic with truncating
 * conversions; the constants are the board's interface. */
#include "vt6230_io.h"

#include <stddef.h>

#include "conv3626.h"
#include "torlib_cfg.h"
#include "vt6230.h"
#include "vtmsg.h"
#include "vtvl.h"
#include "xpbcheck.h"
#include "zpr_sim.h"

#define MSG_BOARDLIB 5
#define ADC_BUSY 0x80000000u
#define STANDSTILL_READS 1000u /* a stepped clock nobody moves */

static unsigned long slot_code(uint32_t base) { return (unsigned long)vt6230_slot(base) * 16u; }
static uint32_t rd(uint32_t base, uint32_t reg) { return vt6230_reg_read(base, reg); }
static void wr(uint32_t base, uint32_t reg, uint32_t v) { vt6230_reg_write(base, reg, v); }
static int32_t trunc32(double v) { return vt3626_conv_float_to_int32(v); }

/* ---- ADC --------------------------------------------------------------------------------- */

/* Waits for the conversion for VT6230_ADC_WAIT of board time; a board that stays busy is
 * read as it is, with one warning per slot. */
static void adc_wait(uint32_t base, vt6230_state *s, const char *function) {
  uint64_t start = torlib_tick_read(), last = start;
  double period = torlib_tick_period() > 0 ? torlib_tick_period() : 1e-9;
  for (uint32_t still = 0; rd(base, VT6230_ADC_START) & ADC_BUSY;) {
    uint64_t now = torlib_tick_read();
    /* Counts consecutive reads that return the same tick and starts again when it moves. Without
       it a clock that stands still would keep the elapsed time below VT6230_ADC_WAIT, and a busy
       board would hold the loop for good. */
    still = now == last ? still + 1 : 0;
    last = now;
    if ((double)(now - start) * period < VT6230_ADC_WAIT && still < STANDSTILL_READS) continue;
    if (!s->adc_warned) {
      s->adc_warned = 1;
      msg_warning_printf(MSG_BOARDLIB, 105, "%s(0x%02lX): ADC conversion does not end!", function, slot_code(base));
    }
    return;
  }
}

static double adc_value(uint32_t base, int channel) {
  uint32_t w = rd(base, VT6230_ADC_RESULT((uint32_t)channel));
  /* Two channels share a result word, the odd one in bits 0-11 and the even one in bits 16-27.
     From 0x08000400 the odd channel gets 0x400 / 4096 = 0.25 and the even one 0x800 / 4096 = 0.5.
     The largest result is 4095 / 4096, just below 1. */
  uint32_t v = channel & 1 ? w & 0xFFFu : w >> 16 & 0xFFFu;
  return (double)v / 4096.0;
}

void vt6230_adc_start(uint32_t base, int groups) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s) return;
  /* Kept for vt6230_adc_block_in_fast, which has no count parameter and takes the number of groups
     from here. */
  s->adc_groups = groups;
  wr(base, VT6230_ADC_START, (uint32_t)(groups - 1) & 3u);
}

void vt6230_adc_single_in(uint32_t base, int channel, double *value) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || !value || channel < 1 || channel > 16) return;
  adc_wait(base, s, "vt6230_adc_single_in");
  torlib_int_lock_t l = torlib_int_lock();
  *value = adc_value(base, channel);
  torlib_int_unlock(l);
}

void vt6230_adc_block_init(uint32_t base, int count, const int *channels) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s) return;
  for (int i = 0; i < 16; ++i) s->adc_block_channels[i] = 0;
  if (count < 0 || !channels) count = 0;
  if (count > 16) count = 16;
  int largest = 1;
  for (int i = 0; i < count; ++i) {
    s->adc_block_channels[i] = channels[i];
    if (channels[i] > largest) largest = channels[i];
  }
  s->adc_block_count = count;
  /* Channels are converted in groups of four, so the highest listed channel decides the start
     code: 6 gives (9 >> 2) - 1 = 1, and 16 gives 3. An empty list gives 0, because largest starts
     at 1. */
  s->adc_block_code = (((largest + 3) >> 2) - 1) & 3;
}

void vt6230_adc_block_start(uint32_t base) {
  vt6230_state *s = vt6230_state_of(base);
  if (s) wr(base, VT6230_ADC_START, (uint32_t)s->adc_block_code);
}

void vt6230_adc_block_in(uint32_t base, double *values) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || !values) return;
  adc_wait(base, s, "vt6230_adc_block_in");
  torlib_int_lock_t l = torlib_int_lock();
  for (int i = 0; i < s->adc_block_count; ++i) {
    int c = s->adc_block_channels[i];
    /* values[i] belongs to the entry at position i of the list, not to channel i. An entry outside
       1-16 leaves its element untouched, and the others keep their positions. */
    if (c >= 1 && c <= 16) values[i] = adc_value(base, c);
  }
  torlib_int_unlock(l);
}

void vt6230_adc_block_in_fast(uint32_t base, double *values) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || !values) return;
  int n = s->adc_groups < 1 ? 1 : s->adc_groups > 4 ? 4 : s->adc_groups;
  adc_wait(base, s, "vt6230_adc_block_in_fast");
  torlib_int_lock_t l = torlib_int_lock();
  /* A group is four channels in two words, so values needs 4 * n elements, 16 for n = 4. The low
     half goes first because it holds the odd channel. */
  for (int i = 0; i < 2 * n; ++i) {
    uint32_t w = rd(base, 0xC0u + 4u * (uint32_t)i);
    values[2 * i] = (double)(w & 0xFFFu) / 4096.0;
    values[2 * i + 1] = (double)(w >> 16 & 0xFFFu) / 4096.0;
  }
  torlib_int_unlock(l);
}

/* ---- analog outputs ---------------------------------------------------------------------- */

static void locked_write(uint32_t base, uint32_t reg, uint32_t v) {
  torlib_int_lock_t l = torlib_int_lock();
  wr(base, reg, v);
  torlib_int_unlock(l);
}

void vt6230_dac_out(uint32_t base, int channel, double value) {
  if (channel < 1 || channel > 12) return;
  /* The negated comparison also turns a NaN into 0. Both limits must come before the cast, as
     converting a double outside the range of uint32_t is undefined. */
  if (!(value > 0.0)) value = 0.0;
  if (value > VT6230_DAC_MAX) value = VT6230_DAC_MAX;
  locked_write(base, VT6230_DAC((uint32_t)channel), (uint32_t)(value * 4294967300.0));
}

void vt6230_resistance_out(uint32_t base, int channel, double ohms) {
  if (channel < 1 || channel > 6) return;
  /* The register takes the reciprocal in its upper 16 bits, rounded by the added 0.5: 1000 ohms
     gives 1000. The lower limit makes it fit, since 15.26 ohms gives 65531, close to the largest
     16-bit value. */
  if (!(ohms >= 15.26)) ohms = 15.26;
  locked_write(base, VT6230_RESISTANCE((uint32_t)channel), (uint32_t)trunc32(1000000.0 / ohms + 0.5) << 16);
}

void vt6230_digin_threshold_set(uint32_t base, double volts) {
  if (!vt6230_checked(base, "vt6230_digin_threshold_set")) return;
  if (!(volts >= 1.0)) volts = 1.0;
  if (volts > 7.0) volts = 7.0;
  /* 1 to 7 volts become 0 to 4095, a 12-bit code in the top bits of the register. 4 volts gives
     2047.5, truncated to 2047. */
  locked_write(base, VT6230_THRESHOLD, (uint32_t)trunc32((volts - 1.0) * 682.5) << 20);
}

/* ---- bit I/O (no lock: a set or clear interrupting another may lose its change) ---------- */

void vt6230_bit_io_in(uint32_t base, uint32_t *value) {
  if (value) *value = rd(base, VT6230_BIT_IO) >> 16;
}
void vt6230_bit_io_out(uint32_t base, uint32_t value) { wr(base, VT6230_BIT_IO, value); }
void vt6230_bit_io_set(uint32_t base, uint32_t mask) { wr(base, VT6230_BIT_IO, rd(base, VT6230_BIT_IO) | mask); }
void vt6230_bit_io_clear(uint32_t base, uint32_t mask) { wr(base, VT6230_BIT_IO, rd(base, VT6230_BIT_IO) & ~mask); }

/* ---- timing channels --------------------------------------------------------------------- */

static void set_nibble(uint32_t base, uint32_t reg, int channel, int32_t p) {
  /* Four bits per channel: channel 3 has bits 8-11. The other channels share the register, so the
     callers hold the interrupt lock around this read and write. */
  uint32_t shift = 4u * (uint32_t)(channel - 1);
  uint32_t v = rd(base, reg);
  wr(base, reg, (v & ~(0xFu << shift)) | ((uint32_t)p & 0xFu) << shift);
}

/* 0 to go on; the board without extended mode refuses modes other than 0 (106). */
static int timing_mode_check(uint32_t base, const char *function, int mode, vt6230_state **s) {
  if (!vt6230_checked(base, function)) return -1;
  *s = vt6230_state_of(base);
  if (!*s) return -1;
  if (mode != 0 && !(*s)->extended) {
    msg_error_printf(MSG_BOARDLIB, 106, "%s(0x%02lX): VT6230 board rev. 4 or higher required!", function,
                     slot_code(base));
    xpb_driver_stop(106);
    return -1;
  }
  return 0;
}

/* Mode 0 sets the prescaler and, on an extended board, clears the channel's extended bit; *clock
   stays as it was. Another mode sets the bit and stores the divided clock for the frequency
   functions: p = 3 divides VT6230_TIMING_CLOCK by 8. */
static void timing_mode(uint32_t base, uint32_t prescaler_reg, uint32_t extended_bit, vt6230_state *s, int channel,
                        int32_t p, int mode, double *clock) {
  torlib_int_lock_t l = torlib_int_lock();
  set_nibble(base, prescaler_reg, channel, p);
  uint32_t ext = rd(base, VT6230_EXTENDED);
  if (mode == 0) {
    if (s->extended) wr(base, VT6230_EXTENDED, (ext & ~extended_bit) | VT6230_EXTENDED_ON);
  } else {
    wr(base, VT6230_EXTENDED, ext | extended_bit | VT6230_EXTENDED_ON);
    *clock = VT6230_TIMING_CLOCK / (double)(1u << p);
  }
  torlib_int_unlock(l);
}

void vt6230_timing_out_mode_set(uint32_t base, int channel, int prescaler, int mode) {
  vt6230_state *s;
  if (channel < 1 || channel > 6 || prescaler < 1 || prescaler > 16 || mode < 0 || mode > 3) return;
  if (timing_mode_check(base, "vt6230_timing_out_mode_set", mode, &s)) return;
  int32_t p = prescaler - 1;
  s->out_mode[channel - 1] = mode;
  s->out_prescaler[channel - 1] = p;
  timing_mode(base, VT6230_OUT_PRESCALER, 1u << (21 + channel), s, channel, p, mode, &s->out_clock[channel - 1]);
}

void vt6230_timing_in_mode_set(uint32_t base, int channel, int prescaler, int mode) {
  vt6230_state *s;
  if (channel < 1 || channel > 8 || prescaler < 1 || prescaler > 16) return;
  if (timing_mode_check(base, "vt6230_timing_in_mode_set", mode, &s)) return;
  int32_t p = prescaler - 1;
  s->in_prescaler[channel - 1] = p;
  timing_mode(base, VT6230_IN_PRESCALER, 1u << (13 + channel), s, channel, p, mode, &s->in_clock[channel - 1]);
}

static uint32_t half(int64_t v) { return v < 0 ? 0u : v > 0xFFFF ? 0xFFFFu : (uint32_t)v; }

void vt6230_pwm_out(uint32_t base, int channel, double period, double duty) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || channel < 1 || channel > 6) return;
  int32_t n = trunc32(period * VT6230_TIMING_CLOCK);
  if (n < 0) n = 0;
  /* The prescaler divides by a power of two, hence the shift. If n is then 1000, a duty of 0.25
     gives the halves 250 and 750. A duty above 1 makes n - h negative, which half turns into 0. */
  n >>= s->out_prescaler[channel - 1];
  int32_t h = trunc32((double)n * duty);
  /* Counts beyond 16 bits would run into the other half. */
  locked_write(base, VT6230_TIMING_OUT((uint32_t)channel), half(h) << 16 | half((int64_t)n - h));
}

void vt6230_pwm_in(uint32_t base, int channel, double *period, double *duty) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || channel < 1 || channel > 8 || !period || !duty) return;
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t w = rd(base, VT6230_TIMING_IN((uint32_t)channel));
  torlib_int_unlock(l);
  /* Without extended mode only 14 bits of each half are counted, and the bits above them are
     masked off. */
  uint32_t high = s->extended ? w >> 16 : w >> 16 & 0x3FFFu, low = s->extended ? w & 0xFFFFu : w & 0x3FFFu;
  if (high + low == 0) {
    *period = 0.0;
    *duty = 0.0;
    return;
  }
  *period = (double)((uint64_t)(high + low) << s->in_prescaler[channel - 1]) / VT6230_TIMING_CLOCK;
  *duty = (double)high / (double)(high + low);
}

void vt6230_d2f(uint32_t base, int channel, double frequency) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || channel < 1 || channel > 6) return;
  uint32_t reg = VT6230_TIMING_OUT((uint32_t)channel);
  torlib_int_lock_t l = torlib_int_lock();
  int32_t n = frequency > 0.0 ? trunc32(s->out_clock[channel - 1] / frequency + 1.0) : INT32_MAX;
  if (n < 0x200000) {
    /* The 1 added above and the cleared bit 0 together round to the nearest even count: 1000.4
       becomes 1001 and then 1000, while 1001.2 becomes 1002 and stays. */
    wr(base, reg, (uint32_t)n & 0x1FFFFEu);
  } else {
    /* Reached when the period does not fit in 21 bits, and for a frequency of 0, below 0 or NaN,
       for which INT32_MAX was chosen. Modes 1 and 2 write a fixed word, and mode 3 picks one of
       the same two by the channel's bit in VT6230_LEVELS. Mode 0 writes nothing, so the last
       period stays in the register. */
    switch (s->out_mode[channel - 1]) {
      case 1: wr(base, reg, 0x80000000u); break;
      case 2: wr(base, reg, 0x40000000u); break;
      case 3:
        wr(base, reg, rd(base, VT6230_LEVELS) >> (7 + channel) & 1u ? 0x40000000u : 0x80000000u);
        set_nibble(base, VT6230_OUT_PRESCALER, channel, s->out_prescaler[channel - 1]);
        break;
      default: break;
    }
  }
  torlib_int_unlock(l);
}

void vt6230_f2d(uint32_t base, int channel, double *frequency) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || channel < 1 || channel > 8 || !frequency) return;
  /* A count of 0, or one with a bit set in the top byte, yields a frequency of 0. Otherwise it is
     clock / count, with the clock that vt6230_timing_in_mode_set stores for modes other than 0. */
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t w = rd(base, VT6230_TIMING_IN((uint32_t)channel));
  torlib_int_unlock(l);
  *frequency = w != 0 && (w >> 24) == 0 ? s->in_clock[channel - 1] / (double)w : 0.0;
}
