/* Signal generators for a fixed step: each keeps a phase or a shift register and
 * advances it by one step per call. */
#include "mbi_siggen.h"

#include <stdlib.h>

#include "mbi.h"
#include "vtmsg.h"

/* Produces one sample of a selectable waveform per model step. The block owns one state per
   waveform, allocated zeroed on the first initialisation and only restarted later; running out of
   memory ends the program, so no caller checks for null. Each output call sets the frequency where
   the waveform has one, returns the value already held and then advances, except that the bit
   sequence and noise shift first. Only the selected generator moves, so the others resume where
   they stood. */
static void *mbi_siggen_alloc(size_t bytes) {
  void *p = calloc(1, bytes);
  if (!p) {
    msg_error_set(MBI_MSG_MODULE, 100, "Memory allocation failed");
    exit(1);
  }
  return p;
}

/* NaN fails the comparison and also becomes 0, so it cannot enter the sine, square or sawtooth
   step. */
static double non_negative(double f) { return f > 0.0 ? f : 0.0; }

/* ---- sine -------------------------------------------------------------------------- */

static double sin_limit(double increment) {
  if (increment > MBI_SIN_MAX_INCREMENT) return MBI_SIN_MAX_INCREMENT;
  if (increment < -MBI_SIN_MAX_INCREMENT) return -MBI_SIN_MAX_INCREMENT;
  return increment;
}

/* Keeps the angle within -pi/2 to pi/2 by mirroring the outer quarters and reversing direction.
   For c = 3pi/4 the angle becomes pi/4 and falls, which gives the same sine value and slope. */
void mbi_sin_restart(mbi_sin_state *s, double h, double f, double c) {
  s->step_factor = h * MBI_2PI;
  double increment = h * non_negative(f) * MBI_2PI;
  if (c < -MBI_PI_2) {
    s->angle = -MBI_PI - c;
    increment = -increment;
  } else if (c >= MBI_PI_2) {
    s->angle = MBI_PI - c;
    increment = -increment;
  } else {
    s->angle = c;
  }
  s->increment = sin_limit(increment);
}

mbi_sin_state *mbi_sin_init(double h, double f, double c) {
  mbi_sin_state *s = mbi_siggen_alloc(sizeof *s);
  mbi_sin_restart(s, h, f, c);
  return s;
}

/* The sign of a zero increment counts as +1: after a frequency of 0 a later frequency
 * must start the sine again instead of multiplying 0 for ever. */
void mbi_sin_mod(mbi_sin_state *s, double f) {
  double sign = s->increment >= 0.0 ? 1.0 : -1.0;
  s->increment = sin_limit(sign * non_negative(f) * s->step_factor);
}

double mbi_sin(mbi_sin_state *s) {
  /* Taylor coefficients of the sine up to x^15. They are accurate enough only because the angle
     stays within a quarter turn of 0. */
  static const double c0 = 1.0, c1 = -0.1666666666666667, c2 = 0.008333333333333333, c3 = -0.0001984126984126984,
                      c4 = 2.755731922398589e-06, c5 = -2.505210838544172e-08, c6 = 1.605904383682162e-10,
                      c7 = -7.647163731819817e-13;
  double x = s->angle;
  double x2 = x * x;
  double y = x * (c0 + x2 * (c1 + x2 * (c2 + x2 * (c3 + x2 * (c4 + x2 * (c5 + x2 * (c6 + x2 * c7)))))));
  double angle = s->angle + s->increment;
  /* Reflects at the peak instead of wrapping: 1.5 + 0.2 = 1.7 becomes about 1.4416 and the
     increment turns to -0.2. One reflection is enough while the increment is at most pi. */
  if (angle > MBI_PI_2) {
    angle = MBI_PI - angle;
    s->increment = -s->increment;
  } else if (angle < -MBI_PI_2) {
    angle = -MBI_PI - angle;
    s->increment = -s->increment;
  }
  s->angle = angle;
  return y;
}

/* ---- square ------------------------------------------------------------------------ */

static double sqr_increment(double f, double h) {
  /* The phase counts whole periods, so the step is f * h. The cap of 0.5 leaves at least two
     samples per period. */
  double increment = non_negative(f) * h;
  return increment > 0.5 ? 0.5 : increment;
}

void mbi_sqr_restart(mbi_sqr_state *s, double h, double f, double c) {
  s->step_size = h;
  s->increment = sqr_increment(f, h);
  /* A negative start phase moves up one turn: -pi/2 becomes 3pi/2, stored as 0.75. */
  if (c < 0.0) c += MBI_2PI;
  s->phase = c * MBI_1_2PI;
}

mbi_sqr_state *mbi_sqr_init(double h, double f, double c) {
  mbi_sqr_state *s = mbi_siggen_alloc(sizeof *s);
  mbi_sqr_restart(s, h, f, c);
  return s;
}

void mbi_sqr_mod(mbi_sqr_state *s, double f) { s->increment = sqr_increment(f, s->step_size); }

double mbi_sqr(mbi_sqr_state *s) {
  /* The wrap waits for the next call, so the stored phase may be 1 or more in between. With a step
     of 0.25 from 0 the outputs are -1, -1, 1, 1. */
  if (s->phase >= 1.0) s->phase -= 1.0;
  double p = s->phase;
  s->phase += s->increment;
  return p >= 0.5 ? 1.0 : -1.0;
}

/* ---- sawtooth ---------------------------------------------------------------------- */

static double saw_decrement(double f, double factor) {
  /* The ramp falls by 2 per period, hence the factor 2 * h; f = 50 and h = 0.001 give 0.1 per
     step. */
  double decrement = non_negative(f) * factor;
  return decrement > 1.0 ? 1.0 : decrement;
}

void mbi_saw_restart(mbi_saw_state *s, double h, double f, double c) {
  s->step_factor = 2.0 * h;
  s->decrement = saw_decrement(f, s->step_factor);
  s->value = c * MBI_1_PI;
}

mbi_saw_state *mbi_saw_init(double h, double f, double c) {
  mbi_saw_state *s = mbi_siggen_alloc(sizeof *s);
  mbi_saw_restart(s, h, f, c);
  return s;
}

void mbi_saw_mod(mbi_saw_state *s, double f) { s->decrement = saw_decrement(f, s->step_factor); }

double mbi_saw(mbi_saw_state *s) {
  double y = s->value;
  s->value -= s->decrement;
  /* Adding 2 rather than setting 1 keeps the overshoot, so the period does not drift. Exactly -1
     is still output. */
  if (s->value < -1.0) s->value += 2.0;
  return y;
}

/* ---- triangle ---------------------------------------------------------------------- */

void mbi_tri_restart(mbi_tri_state *s, double h, double f, double c) {
  s->step_factor = 4.0 * h;
  /* Same folding as the sine, scaled to -1 to 1: c = 3pi/4 starts at 0.5 and falls. */
  if (c < -MBI_PI_2) {
    s->value = (c + MBI_PI) * -MBI_2_PI;
    s->increment = -4.0 * h * f;
  } else if (c >= MBI_PI_2) {
    s->value = (MBI_PI - c) * MBI_2_PI;
    s->increment = -4.0 * h * f;
  } else {
    s->value = c * MBI_2_PI;
    s->increment = 4.0 * h * f;
  }
}

mbi_tri_state *mbi_tri_init(double h, double f, double c) {
  mbi_tri_state *s = mbi_siggen_alloc(sizeof *s);
  mbi_tri_restart(s, h, f, c);
  return s;
}

/* The sign of the old increment carries the direction, so a new frequency does not turn a falling
   edge into a rising one. */
void mbi_tri_mod(mbi_tri_state *s, double f) { s->increment = (s->increment >= 0.0 ? f : -f) * s->step_factor; }

double mbi_tri(mbi_tri_state *s) {
  double y = s->value;
  s->value += s->increment;
  /* One reflection brings the value back into range only for steps of at most 2, that is f * h up
     to 0.5. */
  if (s->value > 1.0) {
    s->value = 2.0 - s->value;
    s->increment = -s->increment;
  } else if (s->value < -1.0) {
    s->value = -2.0 - s->value;
    s->increment = -s->increment;
  }
  return y;
}

/* ---- bit sequence and noise -------------------------------------------------------- */

/* The register never starts at 0 to 3. */
static uint32_t prbs_seed(uint32_t seed) { return seed >= 0xFFFFFFFCu ? seed + 8u : seed + 4u; }

static double prbs_step(uint32_t *shift_register) {
  uint32_t r = *shift_register;
  /* The new bit 30 is old bit 30 xor old bit 2. Values 0 to 3 have neither, so the register would
     run empty and stay at -1. From 4 it becomes 0x40000002, whose low bit gives -1. */
  r = (r >> 1) | ((r ^ (r << 28)) & 0x40000000u);
  *shift_register = r;
  return (r & 1u) ? 1.0 : -1.0;
}

void mbi_prbs_restart(mbi_prbs_state *s, uint32_t seed) { s->shift_register = prbs_seed(seed); }

mbi_prbs_state *mbi_prbs_init(uint32_t seed) {
  mbi_prbs_state *s = mbi_siggen_alloc(sizeof *s);
  mbi_prbs_restart(s, seed);
  return s;
}

double mbi_prbs(mbi_prbs_state *s) { return prbs_step(&s->shift_register); }

void mbi_noise_restart(mbi_noise_state *s, uint32_t seed) {
  s->shift_register = prbs_seed(seed);
  s->s1 = s->s2 = s->s3 = 0.0;
}

mbi_noise_state *mbi_noise_init(uint32_t seed) {
  mbi_noise_state *s = mbi_siggen_alloc(sizeof *s);
  mbi_noise_restart(s, seed);
  return s;
}

/* The bit sequence through a third-order filter that limits its band. */
double mbi_noise(mbi_noise_state *s) {
  double x = prbs_step(&s->shift_register);
  /* w is the filter's inner value and s1 to s3 are its last three, newest first. A constant input
     of 1 settles at w = 1 / 3.6672, about 0.2727, and y close to 1, so the gain for slow signals
     is 1. */
  double w = x - 1.19 * s->s1 - 0.8948 * s->s2 - 0.5824 * s->s3;
  double y = 0.5824112 * (w + 1.5364010989011 * s->s1 + 2.04326923076923 * s->s2 + 1.71703296703297 * s->s3);
  /* Oldest first, or a value would be overwritten before it has moved on. */
  s->s3 = s->s2;
  s->s2 = s->s1;
  s->s1 = w;
  return y;
}

/* ---- the block --------------------------------------------------------------------- */

void mbi_siggen_init(double unused, double f, double h, uint32_t seed, mbi_siggen_state **state) {
  (void)unused;
  /* *state must be null before the first call; otherwise it is taken as an existing block and
     restarted in place. */
  mbi_siggen_state *b = *state;
  if (!b) {
    b = mbi_siggen_alloc(sizeof *b);
    b->sine = mbi_sin_init(h, f, 0.0);
    b->square = mbi_sqr_init(h, f, 0.0);
    b->sawtooth = mbi_saw_init(h, f, MBI_PI);
    b->noise = mbi_noise_init(seed);
    b->prbs = mbi_prbs_init(seed);
    /* Phase pi starts the triangle at 0 and falling; the output multiplies by -amplitude, so the
       block's triangle rises first. */
    b->triangle = mbi_tri_init(h, f, MBI_PI);
    b->last_output = 0.0;
    *state = b;
    return;
  }
  mbi_sin_restart(b->sine, h, f, 0.0);
  mbi_sqr_restart(b->square, h, f, 0.0);
  mbi_saw_restart(b->sawtooth, h, f, MBI_PI);
  mbi_noise_restart(b->noise, seed);
  mbi_prbs_restart(b->prbs, seed);
  mbi_tri_restart(b->triangle, h, f, MBI_PI);
}

double mbi_siggen_output(double wave_form, double amplitude, double f, mbi_siggen_state *b) {
  /* Checked before the truncation: NaN or a huge value must not reach the conversion. */
  if (!b || !(wave_form >= 1.0 && wave_form < 7.0)) return 0.0;
  double y;
  /* Truncation selects the waveform, so 2.9 counts as 2. */
  switch ((int)wave_form) {
    case MBI_WAVE_SINE:
      /* The new frequency shows from the next sample on, since this call still returns the sine of
         the angle already stored. */
      mbi_sin_mod(b->sine, f);
      y = mbi_sin(b->sine) * amplitude;
      break;
    case MBI_WAVE_SQUARE:
      mbi_sqr_mod(b->square, f);
      y = mbi_sqr(b->square) * amplitude;
      break;
    case MBI_WAVE_SAWTOOTH:
      mbi_saw_mod(b->sawtooth, f);
      y = mbi_saw(b->sawtooth) * amplitude;
      break;
    case MBI_WAVE_NOISE: y = mbi_noise(b->noise) * amplitude * 0.3125; break;
    case MBI_WAVE_PRBS: y = mbi_prbs(b->prbs) * amplitude; break;
    default:
      mbi_tri_mod(b->triangle, f);
      y = mbi_tri(b->triangle) * -amplitude;
      break;
  }
  b->last_output = y;
  return y;
}
