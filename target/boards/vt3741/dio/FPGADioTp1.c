/* The digital I/O block of the extended I/O FPGA application. Set-ups report every failing
 * check and return the ORed bits; a channel whose claim fails is left untouched and the
 * later channels of the mask are skipped. Mask bits beyond the port's channels are refused,
 * so nothing is ever written past the record's 40 entries. */
#include "fpga_dio_tp1.h"

#include <math.h>
#include <stddef.h>

#include "vt3741.h"
#include "vtmsg.h"
#include "zpr_sim.h"

/* Drives up to 40 digital channels on three ports through 16-bit registers, with a caller-owned
   record for each index. fpga_dio_tp1_init comes first: it stores the record's pointer and clears
   its contents. A set-up then runs its checks, and each_channel claims the masked channels and
   passes them to a callback that writes registers and keeps mode and counter clock in the record.
   Later reads and updates use that clock to convert between ticks and hertz or seconds. For
   interrupts, acknowledge collects status bits in the record and the pending calls hand them out
   channel by channel. */
#define M FPGA_DIO_TP1_MSG_MODULE
#define MIN_PERIOD 6.666666666666667e-06 /* 1 / 150000 s */
#define MAX_FREQUENCY 150000.0

/* Weak, so the program still links when nothing defines it; its address is then null and must be
   tested before the value is read, as done() does. */
extern uint16_t vt3741_debug __attribute__((weak)); /* the board initialisation's */
uint32_t fpga_dio_tp1_debug_word;

/* Holds pointers, not copies: a record must stay alive as long as its index is in use. */
dio_tp_params_struct *FpgaDioTp1Params[FPGA_DIO_TP1_INDICES];
/* Once an entry is set, a further init of that index returns 0 and leaves pointer and record
   alone; clearing the entry allows a fresh start. */
int FpgaDioTp1InitDone[FPGA_DIO_TP1_INDICES];

static uint16_t rd(uint32_t block, uint32_t off) { return sim_reg_read16(block + off); }
static void wr(uint32_t block, uint32_t off, uint32_t v) { sim_reg_write16(block + off, (uint16_t)v); }
/* A 32-bit value lies in two 16-bit registers, the upper half DIO3741_HIGH further on. It takes
   two separate accesses, upper half first, and wr32 keeps the same order. */
static uint32_t rd32(uint32_t block, uint32_t off) {
  const uint32_t high = rd(block, off + DIO3741_HIGH);
  return high << 16 | rd(block, off);
}
static void wr32(uint32_t block, uint32_t off, uint32_t v) {
  wr(block, off + DIO3741_HIGH, v >> 16);
  wr(block, off, v & 0xFFFFu);
}

/* Gives NULL for an index out of range as well as for one without a record, so callers need a
   single test. */
static dio_tp_params_struct *record(int index) {
  return index >= 0 && index < FPGA_DIO_TP1_INDICES ? FpgaDioTp1Params[index] : NULL;
}

static void done(const char *operation) {
  if (((&vt3741_debug ? vt3741_debug : 0u) | fpga_dio_tp1_debug_word) & 1u)
    msg_info_printf(M, 1, "FPGA DIO Type 1 Init: %s done", operation);
}

/* Range 1 counts at the base clock and each further range halves it: range 3 divides by 4, range
   16 by 32768. The set-ups have checked 1 to 16 before this runs, which keeps the shift count
   within 0 to 15. */
static double counter_clock(int range) { return DIO3741_BASE_HZ / (double)(1u << (range - 1)); }

int fpga_dio_tp1_init(uint32_t block, int index, dio_tp_params_struct *params) {
  (void)block;
  /* A bad index, a null record and a repeated init all return 0 as well, so the result does not
     tell whether the record was taken over. */
  if (index < 0 || index >= FPGA_DIO_TP1_INDICES || !params || FpgaDioTp1InitDone[index]) return 0;
  FpgaDioTp1Params[index] = params;
  /* The two counts are the caller's input and are saved here, because the next statement zeroes
     the whole record, which also frees every channel. */
  const uint16_t channels = params->channels, ports = params->ports;
  *params = (dio_tp_params_struct){.channels = channels, .ports = ports};
  /* A clock of 1.0 stands until a set-up with a range stores the real one; the conversions then
     work in plain ticks instead of with a zero clock. */
  for (unsigned h = 0; h < DIO3741_CHANNELS; ++h) params->out_clock[h] = params->in_clock[h] = 1.0;
  FpgaDioTp1InitDone[index] = 1;
  return 0;
}

/* Counts what is left of the record's channels after the ports before this one, limited to the
   port's width. With 36 channels port 3 gets 36 - 32 = 4, and with 20 channels port 2 gets 4 and
   port 3 gets 0. The widths add up to 40, so a larger count in the record still cannot lead past
   its arrays. A null record or a bad port gives 0. */
static int port_channels(const dio_tp_params_struct *p, int port) {
  if (!p || port < 1 || port > (int)DIO3741_PORTS) return 0;
  const int rest = (int)p->channels - 16 * (port - 1);
  const int most = port == 3 ? 8 : 16;
  return rest < 0 ? 0 : rest < most ? rest : most;
}

int fpga_dio_tp1_max_channel_for_port_get(uint32_t block, int index, int port) {
  (void)block;
  return port_channels(record(index), port);
}

/* ---- checks --------------------------------------------------------------------------------- */

static int check_ready(int index) {
  /* The flag and the pointer are both required, since either can be changed from outside through
     the global arrays. */
  if (index >= 0 && index < FPGA_DIO_TP1_INDICES && FpgaDioTp1InitDone[index] && record(index)) return 0;
  msg_error_printf(M, FPGA_DIO_TP1_NOT_INITIALISED, "FPGA DIO Type 1: Module not initialized!");
  return FPGA_DIO_TP1_NOT_INITIALISED;
}

static int ports_of(const dio_tp_params_struct *p) {
  /* The record's port count is the caller's, so it is limited to the ports the block has. */
  return !p ? 0 : p->ports < DIO3741_PORTS ? p->ports : (int)DIO3741_PORTS;
}

static int check_port(int index, int port) {
  const dio_tp_params_struct *p = record(index);
  if (port >= 1 && port <= ports_of(p)) return 0;
  msg_error_printf(M, FPGA_DIO_TP1_PORT, "Port = %d is not valid. Has to be between %d to %d!", port, 1, ports_of(p));
  return FPGA_DIO_TP1_PORT;
}

static int channel_error(int channel, int port, int most) {
  msg_error_printf(M, FPGA_DIO_TP1_CHANNEL, "Channel = %d on port = %d not valid. Has to be between %d to %d!", channel,
                   port, 1, most);
  return FPGA_DIO_TP1_CHANNEL;
}

/* The first mask bit beyond the port's channels is refused. */
static int check_mask(int index, int port, uint32_t mask) {
  /* On a port with 4 channels the search starts at channel 5, so mask 0x10 is refused with channel
     5 in the message. Only the first excess bit is reported. */
  const int most = port_channels(record(index), port);
  for (int c = most + 1; c <= 32; ++c)
    if (mask >> (c - 1) & 1u) return channel_error(c, port, most);
  return 0;
}

static int check_range(int range) {
  if (range >= 1 && range <= 16) return 0;
  msg_error_printf(M, FPGA_DIO_TP1_RANGE, "Range = %d not valid. Has to be between %d to %d!", range, 1, 16);
  return FPGA_DIO_TP1_RANGE;
}

static int check_pwm_mode(int mode) {
  if (mode == 0 || mode == 1) return 0;
  msg_error_printf(M, FPGA_DIO_TP1_PWM_MODE, "The selected pwm2d mode = %d is not valid.", mode);
  return FPGA_DIO_TP1_PWM_MODE;
}

/* Both sides are checked even if the first fails, so two bad values give two messages but set the
   same single error bit. */
static int check_sides(int port, int high_side, int low_side) {
  int rc = 0;
  const int sides[2] = {high_side, low_side};
  for (int k = 0; k < 2; ++k)
    if (sides[k] != 0 && sides[k] != 1) {
      msg_error_printf(M, FPGA_DIO_TP1_SIDE, "The HS- or LS- config = %d on port %d is not valid. Has to be %d or %d",
                       sides[k], port, 0, 1);
      rc = FPGA_DIO_TP1_SIDE;
    }
  return rc;
}

static int check_freq_mode(int mode) {
  if (mode >= 0 && mode <= 2) return 0;
  msg_error_printf(M, FPGA_DIO_TP1_FREQ_MODE, "The selected frequency mode = %d is not valid.", mode);
  return FPGA_DIO_TP1_FREQ_MODE;
}

/* ---- claims and set-up loops ------------------------------------------------------------------ */

int fpga_dio_tp1_channel_cfg_set(uint32_t block, int index, int port, int channel, int side, int function) {
  (void)block;
  dio_tp_params_struct *p = record(index);
  if (!p || channel < 1 || channel > port_channels(p, port)) return FPGA_DIO_TP1_CHANNEL;
  /* The entry index runs through the ports from zero: port 1 channel 5 is entry 4, port 3 channel
     5 is entry 36. Input and output claims are kept apart, so one channel can hold a function on
     each side. A side other than DIO_TP_SIDE_INPUT counts as output. */
  uint16_t *f = side == DIO_TP_SIDE_INPUT ? &p->in_function[dio3741_index((unsigned)port, (unsigned)channel)]
                                          : &p->out_function[dio3741_index((unsigned)port, (unsigned)channel)];
  /* Claiming again with the same function succeeds, which lets a set-up be repeated with new
     settings. There is no release here; a claim lasts until the record is cleared. */
  if (*f == DIO_TP_FREE) *f = (uint16_t)function;
  else if (*f != function) {
    msg_error_printf(M, FPGA_DIO_TP1_CLAIMED, "Channel = %d on port = %d is already initialized with a different function",
                     channel, port);
    return FPGA_DIO_TP1_CLAIMED;
  }
  return 0;
}

/* Bundles a set-up's arguments so that one loop can serve all the functions; members a function
   does not use stay zero. */
struct setup {
  int side, function, range, mode, high_side, low_side;
};
typedef void (*channel_write)(uint32_t block, dio_tp_params_struct *p, unsigned h, const struct setup *s);

/* Walks the mask in ascending channel order, claiming before writing. There is no rollback: when
   channel 5 of mask 0x51 is refused, channel 1 keeps its claim and its register values while
   channel 7 is not reached. A null fn, as for plain inputs, means that the claim is all there is
   to do. */
static int each_channel(uint32_t block, int index, int port, uint32_t mask, const struct setup *s, channel_write fn) {
  dio_tp_params_struct *p = record(index);
  const int most = port_channels(p, port);
  for (int c = 1; c <= most; ++c) {
    if (!(mask >> (c - 1) & 1u)) continue;
    const int rc = fpga_dio_tp1_channel_cfg_set(block, index, port, c, s->side, s->function);
    if (rc) return rc;
    if (fn) fn(block, p, dio3741_index((unsigned)port, (unsigned)c), s);
  }
  return 0;
}

static int finish(int rc, const char *operation) {
  if (!rc) done(operation);
  return rc;
}

/* The port is judged only on an initialised record, the mask only on a valid port. */
static int common_checks(int index, int port, uint32_t mask) {
  int rc = check_ready(index);
  if (!rc) rc = check_port(index, port);
  if (!rc) rc = check_mask(index, port, mask);
  return rc;
}

/* Stores a two-bit interrupt mode for one channel, without claiming it. The mode only reaches the
   channel's mode register when int_switch enables the interrupt, so this call belongs before the
   enable. */
int fpga_dio_tp1_multi_source_int_mode_set(uint32_t block, int index, int port, int channel, int side, int mode) {
  /* An empty mask passes the mask check, which leaves index and port to be judged here; the single
     channel is judged below. */
  int rc = common_checks(index, port, 0);
  const int most = port_channels(record(index), port);
  if (!rc && (channel < 1 || channel > most)) rc = channel_error(channel, port, most);
  if (rc) return rc;
  dio_tp_params_struct *p = record(index);
  const unsigned h = dio3741_index((unsigned)port, (unsigned)channel);
  const int input = side == DIO_TP_SIDE_INPUT;
  (input ? p->in_int_mode : p->out_int_mode)[h] = (uint8_t)(mode & 3);
  /* The control register serves both sides, so the bit is ORed in to keep the one set for the
     other side. */
  wr(block, DIO3741_INT_CONTROL,
     rd(block, DIO3741_INT_CONTROL) | (input ? DIO3741_INT_CTRL_IN_MULTI : DIO3741_INT_CTRL_OUT_MULTI));
  return finish(0, "fpga_dio_tp1_multi_source_int_mode_set");
}

int fpga_dio_tp1_digin_init(uint32_t block, int index, int port, uint32_t mask) {
  int rc = common_checks(index, port, mask);
  const struct setup s = {.side = DIO_TP_SIDE_INPUT, .function = DIO_TP_DIGIN};
  if (!rc) rc = each_channel(block, index, port, mask, &s, NULL);
  return finish(rc, "fpga_dio_tp1_digin_init");
}

/* The setup word is the range minus one plus a kind: range 3 with PWM mode 1 gives 0x2 | 0x10 =
   0x12. Frequency measurement sets its own bit instead and has no mode. */
static void measure_write(uint32_t block, dio_tp_params_struct *p, unsigned h, const struct setup *s) {
  const uint32_t setup = s->function == DIO_TP_FREQ_IN ? (uint32_t)(s->range - 1) | DIO3741_SETUP_FREQUENCY
                                                      : ((uint32_t)s->mode << 4 & DIO3741_SETUP_PWM_MODE) |
                                                            (uint32_t)(s->range - 1);
  wr(block, DIO3741_MEASURE_SETUP(h), setup);
  /* The function register is shared with the channel's output side, so the measuring bit is added
     without disturbing the rest. */
  wr(block, DIO3741_FUNCTION(h), rd(block, DIO3741_FUNCTION(h)) | DIO3741_FN_MEASURE);
  if (s->function == DIO_TP_PWM_IN) p->in_mode[h] = s->mode;
  /* The read functions divide this clock by the measured ticks, so it must match the range just
     written. */
  p->in_clock[h] = counter_clock(s->range);
}

int fpga_dio_tp1_pwm2d_init(uint32_t block, int index, int port, uint32_t mask, int range, int mode) {
  int rc = common_checks(index, port, mask);
  /* These checks run even if the port or mask has failed, so one call reports range and mode
     errors together: range 0 with mode 5 returns 8 | 16 = 24. A single set bit keeps each_channel
     from running. */
  rc |= check_range(range);
  rc |= check_pwm_mode(mode);
  const struct setup s = {.side = DIO_TP_SIDE_INPUT, .function = DIO_TP_PWM_IN, .range = range, .mode = mode};
  if (!rc) rc = each_channel(block, index, port, mask, &s, measure_write);
  return finish(rc, "fpga_dio_tp1_pwm2d_init");
}

int fpga_dio_tp1_f2d_init(uint32_t block, int index, int port, uint32_t mask, int range) {
  int rc = common_checks(index, port, mask);
  rc |= check_range(range);
  const struct setup s = {.side = DIO_TP_SIDE_INPUT, .function = DIO_TP_FREQ_IN, .range = range};
  if (!rc) rc = each_channel(block, index, port, mask, &s, measure_write);
  return finish(rc, "fpga_dio_tp1_f2d_init");
}

/* Applies to the whole block and needs no record; the mode is written unchecked, cut to 16 bits. */
int fpga_dio_tp1_digout_mode_set(uint32_t block, int index, int mode) {
  (void)index;
  wr(block, DIO3741_OUT_MODE, (uint32_t)mode);
  return 0;
}

static uint16_t sides(const struct setup *s) {
  return (uint16_t)((s->high_side ? DIO3741_FN_HIGH_SIDE : 0) | (s->low_side ? DIO3741_FN_LOW_SIDE : 0));
}

static void digout_write_setup(uint32_t block, dio_tp_params_struct *p, unsigned h, const struct setup *s) {
  (void)p;
  wr(block, DIO3741_FUNCTION(h), sides(s) | DIO3741_FN_DIGOUT);
}

int fpga_dio_tp1_digout_init(uint32_t block, int index, int port, uint32_t mask, int high_side, int low_side) {
  int rc = common_checks(index, port, mask);
  rc |= check_sides(port, high_side, low_side);
  const struct setup s = {
      .side = DIO_TP_SIDE_OUTPUT, .function = DIO_TP_DIGOUT, .high_side = high_side, .low_side = low_side};
  if (!rc) rc = each_channel(block, index, port, mask, &s, digout_write_setup);
  return finish(rc, "fpga_dio_tp1_digout_init");
}

static void generator_write(uint32_t block, dio_tp_params_struct *p, unsigned h, const struct setup *s) {
  const int freq = s->function == DIO_TP_FREQ_OUT;
  /* Built like the measuring setup word: a frequency output with range 4 gets 0x3 | 0x20 = 0x23. */
  wr(block, DIO3741_GEN_SETUP(h),
     freq ? (uint32_t)(s->range - 1) | DIO3741_SETUP_FREQUENCY
          : ((uint32_t)s->mode << 4 & DIO3741_SETUP_PWM_MODE) | (uint32_t)(s->range - 1));
  /* The mask 0xFFEC clears bits 0, 1 and 4, which are then set anew for the two sides and the
     generator. Without the clearing, a repeated set-up could not switch a side off. Other bits of
     the register are kept. */
  wr(block, DIO3741_FUNCTION(h), (rd(block, DIO3741_FUNCTION(h)) & 0xFFECu) | sides(s) | DIO3741_FN_GENERATOR);
  /* For a frequency output the record holds the static generator word itself rather than the mode
     number, so fpga_dio_tp1_freq_update can write it directly. Mode 2 stores 0, which makes the
     update hold the present level. */
  if (freq) p->out_mode[h] = (int32_t)(s->mode == 0 ? DIO3741_STATIC_LOW : s->mode == 1 ? DIO3741_STATIC_HIGH : 0u);
  else p->out_mode[h] = s->mode;
  p->out_clock[h] = counter_clock(s->range);
}

int fpga_dio_tp1_pwm_init(uint32_t block, int index, int port, uint32_t mask, int high_side, int low_side, int range,
                          int mode) {
  int rc = common_checks(index, port, mask);
  rc |= check_sides(port, high_side, low_side);
  rc |= check_range(range);
  rc |= check_pwm_mode(mode);
  const struct setup s = {.side = DIO_TP_SIDE_OUTPUT,
                          .function = DIO_TP_PWM_OUT,
                          .range = range,
                          .mode = mode,
                          .high_side = high_side,
                          .low_side = low_side};
  if (!rc) rc = each_channel(block, index, port, mask, &s, generator_write);
  return finish(rc, "fpga_dio_tp1_pwm_init");
}

int fpga_dio_tp1_freq_init(uint32_t block, int index, int port, uint32_t mask, int high_side, int low_side, int range,
                           int mode) {
  int rc = common_checks(index, port, mask);
  rc |= check_sides(port, high_side, low_side);
  rc |= check_range(range);
  rc |= check_freq_mode(mode);
  const struct setup s = {.side = DIO_TP_SIDE_OUTPUT,
                          .function = DIO_TP_FREQ_OUT,
                          .range = range,
                          .mode = mode,
                          .high_side = high_side,
                          .low_side = low_side};
  if (!rc) rc = each_channel(block, index, port, mask, &s, generator_write);
  return finish(rc, "fpga_dio_tp1_freq_init");
}

/* ---- reads and writes ------------------------------------------------------------------------ */

static int port_ok(int port) { return port >= 1 && port <= (int)DIO3741_PORTS; }
/* Port 3 has 8 channels. Any other number gets the full width, so port_ok has to be asked first. */
static uint16_t port_mask(int port) { return port == 3 ? 0xFFu : 0xFFFFu; }

/* Needs no record or claim: the levels come straight from the port's register, and a bad port
   reads as 0. */
uint16_t fpga_dio_tp1_digin_read(uint32_t block, int port, uint16_t mask) {
  return port_ok(port) ? (uint16_t)(rd(block, DIO3741_IN_LEVELS(port)) & mask & port_mask(port)) : 0;
}

uint16_t fpga_dio_tp1_digin_read16(uint32_t block, int port) {
  return port_ok(port) ? (uint16_t)(rd(block, DIO3741_IN_LEVELS(port)) & port_mask(port)) : 0;
}

/* Changes only the outputs in the mask. The lock keeps the read and the write together, since
   another writer of the same port in between would lose its change. Levels 0x00F0 with mask 0x0181
   and value 0xFF01 become 0x0070 | 0x0101 = 0x0171. */
void fpga_dio_tp1_digout_write(uint32_t block, int port, uint16_t mask, uint16_t value) {
  if (!port_ok(port)) return;
  const uint32_t lock = vt3741_lock();
  const uint16_t levels = rd(block, DIO3741_OUT_LEVELS(port));
  wr(block, DIO3741_OUT_LEVELS(port), ((levels & ~mask) | (value & mask)) & port_mask(port));
  vt3741_unlock(lock);
}

/* Replaces the whole port in one write, so it needs neither a read nor the lock. */
void fpga_dio_tp1_digout_write16(uint32_t block, int port, uint16_t value) {
  if (port_ok(port)) wr(block, DIO3741_OUT_LEVELS(port), value & port_mask(port));
}

/* The channel index of (port, channel) in an initialised record, or -1. */
static int channel_index(const dio_tp_params_struct *p, int port, int channel) {
  return p && channel >= 1 && channel <= port_channels(p, port) ? (int)dio3741_index((unsigned)port, (unsigned)channel)
                                                                 : -1;
}

/* Either result pointer may be null. On a refused channel neither is written. */
int fpga_dio_tp1_pwm2d_read(uint32_t block, int index, int port, int channel, double *frequency, double *duty) {
  const dio_tp_params_struct *p = record(index);
  const int h = channel_index(p, port, channel);
  double f = 0, d = 0;
  if (h < 0) return FPGA_DIO_TP1_REFUSED;
  /* The upper half counts the ticks the signal was high, the lower half those it was low. At 20
     MHz, 5000 high and 15000 low give 20e6 / 20000 = 1000 Hz and a duty of 0.25. */
  const uint32_t v = rd32(block, DIO3741_RESULT(h));
  const uint32_t high = v >> 16, low = v & 0xFFFFu;
  /* A half at 0xFFFF stands for a signal that stays at that level: frequency 0 with duty 0 or 1.
     The low half is tested first and wins if both are full. Two zero halves fall through all
     branches and give 0 and 0, which avoids a division by zero. */
  if (low == 0xFFFFu) f = 0, d = 0;
  else if (high == 0xFFFFu) f = 0, d = 1;
  else if (high + low) {
    f = p->in_clock[h] / (double)(high + low);
    d = (double)high / (double)(high + low);
  }
  if (frequency) *frequency = f;
  if (duty) *duty = d;
  return 0;
}

/* Returns 0.0 for a refused channel as well as for a signal without a measurable period, so the
   caller cannot tell them apart. */
double fpga_dio_tp1_f2d_read(uint32_t block, int index, int port, int channel) {
  const dio_tp_params_struct *p = record(index);
  const int h = channel_index(p, port, channel);
  if (h < 0) return 0.0;
  const uint32_t t = rd32(block, DIO3741_RESULT(h)) & DIO3741_PERIOD_MASK;
  /* A full counter means no period was found within its width, and zero would divide by zero. */
  return t == DIO3741_PERIOD_MASK || t == 0 ? 0.0 : p->in_clock[h] / (double)t;
}

int fpga_dio_tp1_pwm_update(uint32_t block, int index, int port, int channel, double period, double duty) {
  const dio_tp_params_struct *p = record(index);
  const int h = channel_index(p, port, channel);
  if (h < 0) return FPGA_DIO_TP1_REFUSED;
  /* Written as a negated comparison so that NaN, which compares false, also ends at the minimum;
     the duty check below does the same with 0. */
  if (!(period >= MIN_PERIOD)) period = MIN_PERIOD;
  if (!(duty >= 0)) duty = 0;
  if (duty > 1) duty = 1;
  /* Rounds to the nearest tick and limits the count to what a 16-bit half can hold. At 20 MHz the
     longest period is therefore 65535 ticks, about 3.3 ms; longer ones need a higher range at
     set-up. */
  double t = trunc(period * p->out_clock[h] + 0.5);
  t = t < 2 ? 2 : t > 0xFFFF ? 0xFFFF : t;
  /* The high time is taken from the limited tick count, not from the requested period, so the duty
     is kept when the period was cut. With duty at most 1, high cannot exceed ticks and the
     subtraction below cannot wrap. */
  const uint32_t ticks = (uint32_t)t, high = (uint32_t)trunc(t * duty + 0.5);
  /* Mode 1 takes high time and period, mode 0 high time and low time: 1000 ticks at duty 0.5 are
     written as 500 and 1000, or as 500 and 500. */
  wr32(block, DIO3741_GENERATOR(h), high << 16 | (p->out_mode[h] == 1 ? ticks : ticks - high));
  return 0;
}

int fpga_dio_tp1_freq_update(uint32_t block, int index, int port, int channel, double frequency) {
  const dio_tp_params_struct *p = record(index);
  const int h = channel_index(p, port, channel);
  /* The negated comparison refuses NaN together with negative values. */
  if (h < 0 || !(frequency >= 0)) return FPGA_DIO_TP1_REFUSED;
  if (frequency > MAX_FREQUENCY) frequency = MAX_FREQUENCY;
  /* Adding 1 here and clearing the lowest bit below rounds to the nearest even count: 150 kHz at
     20 MHz is 133.3 ticks and becomes 134, 1000 Hz gives 20001 and becomes 20000. Zero hertz
     becomes an infinite period, which takes the static path without a division. */
  const double t = frequency > 0 ? trunc(p->out_clock[h] / frequency + 1.0) : INFINITY;
  if (t <= DIO3741_PERIOD_MASK) {
    /* At a slow clock the count can come out as 1, which clearing the lowest bit would turn into
       0, so 2 is the least. */
    wr32(block, DIO3741_GENERATOR(h), ((uint32_t)t < 2 ? 2u : (uint32_t)t) & ~1u);
    return 0;
  }
  /* Reached when the period does not fit the counter. For modes 0 and 1 the stored value is
     already the word to write. */
  const uint32_t mode = (uint32_t)p->out_mode[h];
  if (mode == DIO3741_STATIC_LOW || mode == DIO3741_STATIC_HIGH) {
    wr32(block, DIO3741_GENERATOR(h), mode);
    return 0;
  }
  /* Too low a frequency holds the level the output has now. */
  const uint32_t lock = vt3741_lock();
  /* The level comes from the read-back register, because a generator output need not follow the
     level register. Reading it and writing the static word happen under one lock. */
  const int level = rd(block, DIO3741_OUT_READBACK(port)) >> (channel - 1) & 1u;
  wr32(block, DIO3741_GENERATOR(h), level ? DIO3741_STATIC_HIGH : DIO3741_STATIC_LOW);
  vt3741_unlock(lock);
  return 0;
}

/* ---- interrupts -------------------------------------------------------------------------------- */

static int int_switch(uint32_t block, int index, int port, int channel, int input, int on) {
  const dio_tp_params_struct *p = record(index);
  const int h = channel_index(p, port, channel);
  if (h < 0) return FPGA_DIO_TP1_REFUSED;
  /* One register holds eight channels with two bits each: entry 3 is in register 0 at shift 6,
     entry 17 in register 2 at shift 2. */
  const uint32_t reg = input ? DIO3741_IN_INT_MODE(h / 8) : DIO3741_OUT_INT_MODE(h / 8);
  const unsigned shift = 2u * ((unsigned)h % 8u);
  const uint16_t v = rd(block, reg);
  const uint8_t mode = (input ? p->in_int_mode : p->out_int_mode)[h];
  /* Enabling ORs the stored mode into the channel's two bits, disabling clears both; the other
     seven channels keep theirs. */
  wr(block, reg, on ? v | (uint16_t)(mode << shift) : v & (uint16_t) ~(3u << shift));
  return 0;
}

/* Moves a port's status bits into the record. They are ORed in, so channels of an earlier
   acknowledge that nobody has fetched yet remain pending. */
static int int_ack(uint32_t block, int index, int port, int input) {
  dio_tp_params_struct *p = record(index);
  if (!p || !port_ok(port)) return FPGA_DIO_TP1_REFUSED;
  const uint32_t reg = input ? DIO3741_IN_INT_STATUS(port) : DIO3741_OUT_INT_STATUS(port);
  (input ? p->in_pending : p->out_pending)[port - 1] |= rd(block, reg);
  /* Writing ones clears the status bits, so the register has to be read into the record first. */
  wr(block, reg, 0xFFFFu);
  return 0;
}

/* Hands out the lowest pending channel and removes it, so it is called until it returns 0: pending
   bits 0x9 give 1, then 4, then 0. It works on the record alone and sees nothing that int_ack has
   not collected. */
static int int_pending(int index, int port, int input) {
  dio_tp_params_struct *p = record(index);
  if (!p || !port_ok(port)) return 0;
  uint16_t *mask = &(input ? p->in_pending : p->out_pending)[port - 1];
  *mask &= port_mask(port);
  /* The bit search below is undefined for zero, so an empty mask has to leave here. */
  if (!*mask) return 0;
  const int c = __builtin_ctz(*mask) + 1;
  *mask &= (uint16_t) ~(1u << (c - 1));
  return c;
}

/* The last two arguments choose the side, 1 for input, and the action, 1 for enable; the calls
   below differ only in these. */
int fpga_dio_tp1_input_int_enable(uint32_t block, int index, int port, int channel) {
  return int_switch(block, index, port, channel, 1, 1);
}
int fpga_dio_tp1_input_int_disable(uint32_t block, int index, int port, int channel) {
  return int_switch(block, index, port, channel, 1, 0);
}
int fpga_dio_tp1_input_int_ack(uint32_t block, int index, int port) { return int_ack(block, index, port, 1); }
int fpga_dio_tp1_input_int_pending(uint32_t block, int index, int port) {
  (void)block;
  return int_pending(index, port, 1);
}
int fpga_dio_tp1_output_int_enable(uint32_t block, int index, int port, int channel) {
  return int_switch(block, index, port, channel, 0, 1);
}
int fpga_dio_tp1_output_int_disable(uint32_t block, int index, int port, int channel) {
  return int_switch(block, index, port, channel, 0, 0);
}
int fpga_dio_tp1_output_int_ack(uint32_t block, int index, int port) { return int_ack(block, index, port, 0); }
int fpga_dio_tp1_output_int_pending(uint32_t block, int index, int port) {
  (void)block;
  return int_pending(index, port, 0);
}
