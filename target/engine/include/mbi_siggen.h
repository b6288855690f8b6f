/* Signal generator blocks of the model-block interface: sine, square, sawtooth,
 * triangle, band-limited noise and a pseudo-random bit sequence, each advanced by one
 * fixed step per call, with a frequency that may change at every step. No trigonometric
 * library calls: the sine is a polynomial over a folded angle. */
#ifndef MBI_SIGGEN_H
#define MBI_SIGGEN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The constants, with exactly these values. */
#define MBI_PI 3.141592653589793
#define MBI_2PI 6.283185307179586
#define MBI_PI_2 1.570796326794897
#define MBI_1_PI 0.3183098861837907
#define MBI_1_2PI 0.15915494309189535
#define MBI_2_PI 0.6366197723675812
#define MBI_SIN_MAX_INCREMENT 3.14159

enum {
  MBI_WAVE_SINE = 1,
  MBI_WAVE_SQUARE = 2,
  MBI_WAVE_SAWTOOTH = 3,
  MBI_WAVE_NOISE = 4,
  MBI_WAVE_PRBS = 5,
  MBI_WAVE_TRIANGLE = 6
};

typedef struct mbi_sin_state {
  double step_factor; /* 2 pi h */
  double angle;       /* within [-pi/2, pi/2] */
  double increment;   /* signed, at most 3.14159 in size */
} mbi_sin_state;

typedef struct mbi_sqr_state {
  double step_size;
  double phase;     /* fraction of a period */
  double increment; /* at most 0.5 */
} mbi_sqr_state;

typedef struct mbi_saw_state {
  double step_factor; /* 2 h */
  double value;       /* in [-1, 1) */
  double decrement;   /* at most 1 */
} mbi_saw_state;

typedef struct mbi_tri_state {
  double step_factor; /* 4 h */
  double value;       /* in [-1, 1] */
  double increment;   /* signed */
} mbi_tri_state;

typedef struct mbi_prbs_state {
  uint32_t shift_register;
} mbi_prbs_state;

typedef struct mbi_noise_state {
  uint32_t shift_register;
  double s1, s2, s3; /* filter states */
} mbi_noise_state;

/* One block: its six generators, in this order, and its last output. */
typedef struct mbi_siggen_state {
  mbi_sin_state *sine;
  mbi_sqr_state *square;
  mbi_saw_state *sawtooth;
  mbi_noise_state *noise;
  mbi_prbs_state *prbs;
  mbi_tri_state *triangle;
  double last_output;
} mbi_siggen_state;

/* The block: allocates and initialises its state on the first call (*state null),
 * restarts all six generators on later calls. The first argument is not used. */
void mbi_siggen_init(double unused, double frequency, double step_size, uint32_t seed, mbi_siggen_state **state);
/* Output of wave form (truncated) 1..6 at the step's frequency; any other wave form
 * gives 0.0 and changes nothing. */
double mbi_siggen_output(double wave_form, double amplitude, double frequency, mbi_siggen_state *state);

/* The generators. Init allocates (no memory: error (1, 100) and exit), restart re-applies
 * the settings to an existing state, mod takes a new frequency. Periodic generators take
 * (step size, frequency, phase in radians), the random ones a seed. */
mbi_sin_state *mbi_sin_init(double step_size, double frequency, double phase);
void mbi_sin_restart(mbi_sin_state *s, double step_size, double frequency, double phase);
void mbi_sin_mod(mbi_sin_state *s, double frequency);
double mbi_sin(mbi_sin_state *s);

mbi_sqr_state *mbi_sqr_init(double step_size, double frequency, double phase);
void mbi_sqr_restart(mbi_sqr_state *s, double step_size, double frequency, double phase);
void mbi_sqr_mod(mbi_sqr_state *s, double frequency);
double mbi_sqr(mbi_sqr_state *s);

mbi_saw_state *mbi_saw_init(double step_size, double frequency, double phase);
void mbi_saw_restart(mbi_saw_state *s, double step_size, double frequency, double phase);
void mbi_saw_mod(mbi_saw_state *s, double frequency);
double mbi_saw(mbi_saw_state *s);

mbi_tri_state *mbi_tri_init(double step_size, double frequency, double phase);
void mbi_tri_restart(mbi_tri_state *s, double step_size, double frequency, double phase);
void mbi_tri_mod(mbi_tri_state *s, double frequency);
double mbi_tri(mbi_tri_state *s);

mbi_prbs_state *mbi_prbs_init(uint32_t seed);
void mbi_prbs_restart(mbi_prbs_state *s, uint32_t seed);
double mbi_prbs(mbi_prbs_state *s);

mbi_noise_state *mbi_noise_init(uint32_t seed);
void mbi_noise_restart(mbi_noise_state *s, uint32_t seed);
double mbi_noise(mbi_noise_state *s);

#ifdef __cplusplus
}
#endif
#endif
