/* VT6230 slave DSP: application load and start, the semaphore protocol and the parameter
 * exchange of the knock and wheel-speed applications. Run-time exchanges make one attempt;
 * the loader and the initialisers poll and belong to initialisation. A DSP word outside
 * its memory, or a semaphore outside 1-8, is refused like a held semaphore (1, nothing
 * touched): those words lie beside registers and semaphores. */
#include <stddef.h>

#include "conv3626.h"
#include "torlib_cfg.h"
#include "vt6230.h"
#include "vtmsg.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "zpr_board.h"
#include "zpr_sim.h"

#define MSG_BOARDLIB 5
#define LOAD_POLLS 666667
#define INIT_POLLS 10000
#define KNOCK_CHANNELS 7 /* one semaphore each, the eighth is the global one */

static unsigned long slot_code(uint32_t base) { return (unsigned long)vt6230_slot(base) * 16u; }
static uint32_t dsp_address(uint32_t base, uint32_t word) { return base + VT6230_DSP_MEMORY + 4u * word; }
static uint32_t sem_address(uint32_t base, int k) { return base + VT6230_DSP_SEMAPHORE((uint32_t)k); }
static int valid_sem(int k) { return k >= 1 && k <= 8; }
/* Written as a subtraction because first + count could wrap around 32 bits and pass the test;
   first < VT6230_DSP_WORDS keeps the difference from going below 0. */
static int valid_words(uint32_t first, uint32_t count) {
  return first < VT6230_DSP_WORDS && count <= VT6230_DSP_WORDS - first;
}
static uint32_t dsp_rd(uint32_t base, uint32_t word) { return sim_reg_read32(dsp_address(base, word)); }
static void dsp_wr(uint32_t base, uint32_t word, uint32_t v) { sim_reg_write32(dsp_address(base, word), v); }
static uint32_t ti(double v) { return vt3626_conv32_ieee_to_ti((float)v); }

static void release_all(uint32_t base) {
  for (int k = 1; k <= 8; ++k) sim_reg_write32(sem_address(base, k), VT6230_SEM_RELEASED);
}

/* ---- semaphores -------------------------------------------------------------------------- */

int vt6230_slave_dsp_sem_req(uint32_t base, int k) {
  if (!valid_sem(k)) return 1;
  /* Writing 0 is the request, and an upper half of 0 in the read-back means it was granted. A
     refused request is withdrawn at once, since one left up could win the semaphore later with
     nobody there to release it. Success is 0 here but 1 in sem_wait. */
  sim_reg_write32(sem_address(base, k), 0);
  if ((sim_reg_read32(sem_address(base, k)) >> 16) == 0) return 0;
  sim_reg_write32(sem_address(base, k), VT6230_SEM_RELEASED);
  return 1;
}

void vt6230_slave_dsp_sem_rel(uint32_t base, int k) {
  if (valid_sem(k)) sim_reg_write32(sem_address(base, k), VT6230_SEM_RELEASED);
}

/* An initialiser's wait: the request stays up for up to INIT_POLLS reads. */
static int sem_wait(uint32_t base, int k, const char *function) {
  sim_reg_write32(sem_address(base, k), 0);
  for (int i = 0; i < INIT_POLLS; ++i)
    if ((sim_reg_read32(sem_address(base, k)) >> 16) == 0) return 1;
  sim_reg_write32(sem_address(base, k), VT6230_SEM_RELEASED);
  msg_error_printf(MSG_BOARDLIB, 104, "%s(0x%02lX): slave-DSP is not responding!", function, slot_code(base));
  xpb_driver_stop(104);
  return 0;
}

/* One attempt under the interrupt lock: 1 when the DSP holds semaphore k. */
typedef void (*transfer_fn)(uint32_t base, void *arg);
static int exchange(uint32_t base, int k, transfer_fn f, void *arg) {
  if (!valid_sem(k)) return 1;
  /* Interrupts stay locked from request to release, so that an interrupt routine using the same
     semaphore cannot release it in mid-transfer. f must be short and must not request k itself. */
  torlib_int_lock_t l = torlib_int_lock();
  int held = vt6230_slave_dsp_sem_req(base, k);
  if (!held) {
    f(base, arg);
    vt6230_slave_dsp_sem_rel(base, k);
  }
  torlib_int_unlock(l);
  return held;
}

/* ---- word exchange ----------------------------------------------------------------------- */

struct block {
  /* Either in or out is NULL, depending on the direction. The record may live on the caller's
     stack because exchange is done with it before it returns. */
  uint32_t first, count;
  uint32_t *in;
  const uint32_t *out;
};

static void block_read(uint32_t base, void *arg) {
  struct block *b = arg;
  for (uint32_t i = 0; i < b->count; ++i) b->in[i] = dsp_rd(base, b->first + i);
}
static void block_write(uint32_t base, void *arg) {
  struct block *b = arg;
  for (uint32_t i = 0; i < b->count; ++i) dsp_wr(base, b->first + i, b->out[i]);
}

int vt6230_slave_dsp_block_read(uint32_t base, int k, uint32_t first, uint32_t count, uint32_t *values) {
  /* A null pointer is refused only if there is something to copy; with count 0 the exchange still
     tries the semaphore. On a result of 1 the values are left as they were. */
  if (!valid_words(first, count) || (count && !values)) return 1;
  struct block b = {first, count, values, NULL};
  return exchange(base, k, block_read, &b);
}

int vt6230_slave_dsp_block_write(uint32_t base, int k, uint32_t first, uint32_t count, const uint32_t *values) {
  if (!valid_words(first, count) || (count && !values)) return 1;
  struct block b = {first, count, NULL, values};
  return exchange(base, k, block_write, &b);
}

int vt6230_slave_dsp_read(uint32_t base, int k, uint32_t word, uint32_t *value) {
  return vt6230_slave_dsp_block_read(base, k, word, 1, value);
}
int vt6230_slave_dsp_write(uint32_t base, int k, uint32_t word, uint32_t value) {
  return vt6230_slave_dsp_block_write(base, k, word, 1, &value);
}

/* Takes neither semaphore nor interrupt lock, so a block can mix words from before and after an
   update by the DSP. A refused range leaves values unchanged without telling the caller. */
void vt6230_slave_dsp_block_read_di(uint32_t base, uint32_t first, uint32_t count, uint32_t *values) {
  if (!valid_words(first, count) || !values) return;
  for (uint32_t i = 0; i < count; ++i) values[i] = dsp_rd(base, first + i);
}
void vt6230_slave_dsp_block_write_di(uint32_t base, uint32_t first, uint32_t count, const uint32_t *values) {
  if (!valid_words(first, count) || !values) return;
  for (uint32_t i = 0; i < count; ++i) dsp_wr(base, first + i, values[i]);
}
void vt6230_slave_dsp_read_direct(uint32_t base, uint32_t word, uint32_t *value) {
  vt6230_slave_dsp_block_read_di(base, word, 1, value);
}
void vt6230_slave_dsp_write_direct(uint32_t base, uint32_t word, const uint32_t *value) {
  vt6230_slave_dsp_block_write_di(base, word, 1, value);
}

void vt6230_slave_dsp_interrupt_set(uint32_t base, const uint32_t *value) {
  if (value) dsp_wr(base, VT6230_DSP_INTERRUPT, *value);
}

int vt6230_slave_dsp_error(uint32_t base, uint32_t *value) {
  return vt6230_slave_dsp_read(base, VT6230_SEM_GLOBAL, VT6230_DSP_ERROR, value);
}

int vt6230_slave_dsp_signal_enable(uint32_t base, uint32_t mask) {
  return vt6230_slave_dsp_write(base, VT6230_SEM_GLOBAL, 0, mask);
}

struct enable_bit {
  uint32_t bit, on;
};
static void enable_bit(uint32_t base, void *arg) {
  const struct enable_bit *e = arg;
  dsp_wr(base, 0, (dsp_rd(base, 0) & ~e->bit) | (e->on ? e->bit : 0));
}

int vt6230_slave_dsp_channel_enable(uint32_t base, int channel, uint32_t on) {
  if (channel < 1 || channel > 32) return 1;
  /* Channel 1 is bit 0, channel 32 bit 31. Only the lowest bit of on counts: 3 enables, 2
     disables. */
  struct enable_bit e = {1u << (channel - 1), on & 1u};
  return exchange(base, VT6230_SEM_GLOBAL, enable_bit, &e);
}

/* ---- application load -------------------------------------------------------------------- */

static void load_error(uint32_t base, int code, const char *what, long offset) {
  if (code == 103)
    msg_error_printf(MSG_BOARDLIB, 103, "vt6230_slave_dsp_appl_load(0x%02lX): Load error at offset #%ld!",
                     slot_code(base), offset);
  else msg_error_printf(MSG_BOARDLIB, code, "vt6230_slave_dsp_appl_load(0x%02lX): %s", slot_code(base), what);
  xpb_driver_stop(code);
}

/* Works in a fixed order: stop the DSP, release the semaphores, copy, read back, plant the marker,
   start, then wait until the application replaces the marker. image[0] is the length in bytes and
   the code begins at image[1]. There is no return value; a failed load shows only through
   load_error, and a virtual slot returns before the board is touched. */
void vt6230_slave_dsp_appl_load(uint32_t base, const uint32_t *image) {
  if (!vt6230_checked(base, "vt6230_slave_dsp_appl_load")) return;
  if (xpb_slot_is_virtual(vt6230_slot(base))) return;
#ifdef board_slave_fw_image
  /* Boards that load slave firmware with the application address it by offset. */
  const int slave_fw = board_slave_fw_image(&image);
  if (slave_fw == 1) {
    load_error(base, 107, "slave-load has already been acknowledged!", 0);
    return;
  }
  if (slave_fw != 0) image = NULL;  /* no offset into the slave-firmware data: no image */
#endif
  vt6230_appl_ptr = image;
  if ((xpb_id_register_read(vt6230_slot(base)) >> 16) != VT6230_ID >> 16) {
    load_error(base, 100, "Board not found!", 0);
    return;
  }
  /* The DSP is stopped first, since it would otherwise execute code that is being replaced. Each
     return between here and the restart leaves it stopped. */
  vt6230_reg_change(base, VT6230_MODE, VT6230_MODE_DSP_RUN, 0);
  release_all(base);
  if (!image) {
    load_error(base, 103, NULL, 0);
    return;
  }
  /* An image reaching the error word would overwrite the marker, the semaphores and the
   * registers behind the DSP memory: refused before anything is copied. */
  uint32_t n = image[0] / 4u;
  if (n > VT6230_DSP_IMAGE_WORDS) {
    load_error(base, 103, NULL, (long)VT6230_DSP_IMAGE_WORDS);
    return;
  }
  /* The length itself is not copied, so image[i] goes to DSP word i - 1: a length of 12 gives n =
     3, and image[1] to image[3] fill words 0 to 2. Comparing in a second pass also catches a word
     that a later write disturbed. */
  for (uint32_t i = 1; i <= n; ++i) dsp_wr(base, i - 1, image[i]);
  for (uint32_t i = 1; i <= n; ++i)
    if (dsp_rd(base, i - 1) != image[i]) {
      load_error(base, 103, NULL, (long)(i - 1));
      return;
    }
  /* The marker must be in place before the start: the application shows that it runs by
     overwriting this word, and a marker written afterwards could erase its answer. */
  dsp_wr(base, VT6230_DSP_ERROR, VT6230_DSP_START_MARKER);
  if (dsp_rd(base, VT6230_DSP_ERROR) != VT6230_DSP_START_MARKER) {
    load_error(base, 103, NULL, (long)VT6230_DSP_ERROR);
    return;
  }
  vt6230_reg_change(base, VT6230_MODE, 0, VT6230_MODE_DSP_RUN);
  /* Each poll is one exchange with its own short interrupt lock, so this loop does not keep
     interrupts locked between polls. A refused semaphore merely uses up a poll. A word other than
     the marker ends the wait as a success; its value is not judged here and stays readable through
     vt6230_slave_dsp_error. */
  for (int i = 0; i < LOAD_POLLS; ++i) {
    uint32_t word = VT6230_DSP_START_MARKER;
    if (vt6230_slave_dsp_error(base, &word) == 0 && word != VT6230_DSP_START_MARKER) {
      if (xpb_peripheral_init & XPB_INIT_VERBOSE)
        msg_info_printf(MSG_BOARDLIB, 0, "vt6230_slave_dsp_appl_load(0x%02lX): application loaded successfully.",
                        slot_code(base));
      return;
    }
  }
  load_error(base, 104, "slave-DSP is not responding!", 0);
}

/* ---- knock and wheel-speed applications -------------------------------------------------- */

static double clamp(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }

struct knock {
  int channel;
  double p[3], start, width;
  const uint32_t *words;
};
static void knock_write(uint32_t base, void *arg) {
  const struct knock *c = arg;
  /* Eight words per channel, starting at word 6: channel 1 has words 6-13 and channel 7 ends at
     word 61. Words 0-5 are shared and go under the global semaphore. */
  uint32_t w = 6u + 8u * (uint32_t)(c->channel - 1);
  dsp_wr(base, w, ti(c->p[0]));
  dsp_wr(base, w + 1, ti(c->p[1]));
  dsp_wr(base, w + 2, ti(c->p[2]));
  dsp_wr(base, w + 3, ti(c->start));
  dsp_wr(base, w + 4, ti(c->width));
  for (uint32_t i = 0; i < 3; ++i) dsp_wr(base, w + 5 + i, c->words ? c->words[i] : 0);
}

/* Word 0 holds the enable bits and is cleared first, so the channels start out disabled and have
   to be enabled by a later call. start and width are also changed in the caller's arrays: a start
   of 720 comes back as 719.99. If a semaphore is not granted the call ends there, and the channels
   not yet reached keep their old words. */
void vt6230_slave_dsp_knock_init(uint32_t base, int n, const double *p1, const double *p2, const double *p3,
                                 double *start, double *width, const uint32_t *words) {
  static const char name[] = "vt6230_slave_dsp_knock_init";
  if (!vt6230_checked(base, name)) return;
  if (xpb_slot_is_virtual(vt6230_slot(base))) return;
  if (n < 0) n = 0;
  if (n > KNOCK_CHANNELS) n = KNOCK_CHANNELS;
  if (!sem_wait(base, VT6230_SEM_GLOBAL, name)) return;
  dsp_wr(base, 0, 0);
  dsp_wr(base, 1, (uint32_t)n);
  vt6230_slave_dsp_sem_rel(base, VT6230_SEM_GLOBAL);
  for (int k = 1; k <= n; ++k) {
    start[k - 1] = clamp(start[k - 1], 0.0, 719.99);
    width[k - 1] = clamp(width[k - 1], 0.0, 359.0);
    struct knock c = {
        k, {p1[k - 1], p2[k - 1], p3[k - 1]}, start[k - 1], width[k - 1], words ? words + 3 * (k - 1) : NULL};
    if (!sem_wait(base, k, name)) return;
    knock_write(base, &c);
    vt6230_slave_dsp_sem_rel(base, k);
  }
}

int vt6230_slave_dsp_knock_update(uint32_t base, int channel, double p1, double p2, double p3, double start,
                                  double width, const uint32_t *words) {
  if (channel < 1 || channel > KNOCK_CHANNELS) return 1;
  struct knock c = {channel, {p1, p2, p3}, clamp(start, 0.0, 719.99), clamp(width, 0.0, 359.0), words};
  return exchange(base, channel, knock_write, &c);
}

int vt6230_slave_dsp_knock_noise(uint32_t base, int channel, double level) {
  if (channel < 1 || channel > 4) return 1; /* words 2-5; word 6 is channel 1's first parameter */
  /* The noise words lie in the shared area, hence the global semaphore and not the channel's own. */
  return vt6230_slave_dsp_write(base, VT6230_SEM_GLOBAL, 1u + (uint32_t)channel, ti(level));
}

struct wheel {
  int channel;
  double p1, p2, pulses, factor;
};
static void wheel_write(uint32_t base, void *arg) {
  const struct wheel *c = arg;
  /* Channel 1 has words 1-3 and channel 4 words 10-12. The knock layout uses the same words
     differently, so wheel and knock calls must not be mixed on one loaded application. */
  uint32_t w = 1u + 3u * (uint32_t)(c->channel - 1);
  /* The constant is 1 / (2 pi). With 48 pulses and a factor of 0.3 the product 14.4 becomes about
     2.2918. */
  double third = c->pulses * c->factor * 0.1591549430919;
  dsp_wr(base, w, ti(c->p1));
  dsp_wr(base, w + 1, ti(c->p2));
  dsp_wr(base, w + 2, ti(third > 0 ? third : 0.0));
}

void vt6230_slave_dsp_wheel_init(uint32_t base, const double *p1, const double *p2, const double *pulses,
                                 const double *factor) {
  static const char name[] = "vt6230_slave_dsp_wheel_init";
  if (!vt6230_checked(base, name)) return;
  if (xpb_slot_is_virtual(vt6230_slot(base))) return;
  if (!sem_wait(base, VT6230_SEM_GLOBAL, name)) return;
  dsp_wr(base, 0, 0);
  vt6230_slave_dsp_sem_rel(base, VT6230_SEM_GLOBAL);
  for (int k = 1; k <= 4; ++k) {
    struct wheel c = {k, p1[k - 1], p2[k - 1], pulses[k - 1], factor[k - 1]};
    if (!sem_wait(base, k, name)) return;
    wheel_write(base, &c);
    vt6230_slave_dsp_sem_rel(base, k);
  }
}

int vt6230_slave_dsp_wheel_update(uint32_t base, int channel, double p1, double p2, double pulses, double factor) {
  if (channel < 1 || channel > 4) return 1;
  struct wheel c = {channel, p1, p2, pulses, factor};
  return exchange(base, channel, wheel_write, &c);
}

/* ---- speed check ------------------------------------------------------------------------- */

static double to_us(int32_t c) { return (double)(c - 3) * 4.0 / 80000000.0 * 1000000.0; }

void vt6230_slave_dsp_speedchk(uint32_t base, double *out) {
  vt6230_state *s = vt6230_state_of(base);
  if (!s || !out) return;
  /* Calls 1 to 999 only count, and the 1000th does the exchange. A refused semaphore sets the
     counter to 1000, so the very next call tries again instead of waiting for another full round. */
  if (++s->speed_calls <= 999) return;
  s->speed_calls = 0;
  torlib_int_lock_t l = torlib_int_lock();
  if (vt6230_slave_dsp_sem_req(base, VT6230_SEM_GLOBAL)) {
    torlib_int_unlock(l);
    s->speed_calls = 1000;
    return;
  }
  int32_t c[3];
  const uint32_t words[3] = {VT6230_DSP_SPEED2, VT6230_DSP_SPEED3, VT6230_DSP_SPEED1};
  for (int i = 0; i < 3; ++i) {
    c[i] = (int32_t)dsp_rd(base, words[i]);
    /* Clearing the word while the semaphore is held marks the count as consumed; finding 0 there
       next time means that nothing new was delivered. */
    dsp_wr(base, words[i], 0);
  }
  vt6230_slave_dsp_sem_rel(base, VT6230_SEM_GLOBAL);
  torlib_int_unlock(l);
  /* The first two results are taken as a pair: if only one count is positive, both are dropped.
     Elements of out without a fresh count keep their former values. A count of 2003 gives 2000 * 4
     / 80000000 s, that is 100 microseconds. */
  if (c[0] > 0 && c[1] > 0) {
    out[0] = to_us(c[0]);
    out[1] = to_us(c[1]);
  }
  if (c[2] > 0) out[2] = to_us(c[2]);
}
