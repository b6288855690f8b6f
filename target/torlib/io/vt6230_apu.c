/* VT6230 angle processing unit: control, wave tables, event windows and position
 * interrupts. Table writers check what they wrote by reading it back. */
#include "vt6230_apu.h"

#include <stddef.h>

#include "conv3626.h"
#include "torlib_cfg.h"
#include "vt6230.h"
#include "vtmsg.h"
#include "vtvl.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "zpr_sim.h"

/* Drives the angle processing unit: it turns angles in radians into table steps and register
   fields, starts and stops the unit, and fills the wave, window and position tables in board
   memory. The tables and the position can be written only while the unit stands still, so a caller
   loads them before vt6230_apu_start or after vt6230_apu_stop. Amplitudes, velocity, cam phases
   and table selection are not tied to that state. Window and position tables hold one bit per
   window or channel in each step's word, so their writers preserve the neighbouring bits. */
#define MSG_BOARDLIB 5

/* Holds the caller's pointer from the latest table load, not a copy. It is set before the null and
   running tests, so a refused load changes it too. */
const int32_t *vt6230_wavetbl_data;

static unsigned long slot_code(uint32_t base) { return (unsigned long)vt6230_slot(base) * 16u; }
static uint32_t word_address(uint32_t base, uint32_t word) { return base + 4u * word; }
static int running(uint32_t base) { return (vt6230_reg_read(base, VT6230_MODE) & VT6230_MODE_APU_RUN) != 0; }
static int32_t trunc32(double v) { return vt3626_conv_float_to_int32(v); }

/* The added 0.5 rounds a non-negative angle to the nearest step, so 2.6 steps become 3. The result
   is not wrapped into one cycle; callers mask it or rely on the full range. */
int32_t vt6230_angle_step(double rad) { return trunc32(rad * VT6230_STEPS / VT6230_CYCLE_RAD + 0.5); }

/* The format must take the function name first and the slot code second. Control can come back
   from xpb_driver_stop, so callers return after this. */
static void fail(uint32_t base, int code, const char *format, const char *function) {
  msg_error_printf(MSG_BOARDLIB, code, format, function, slot_code(base));
  xpb_driver_stop(code);
}

static void refuse_running(uint32_t base, const char *function) {
  fail(base, 102, "%s(0x%02lX): No access while APU is running!", function);
}

/* The common start of the table writers: 1 to go on. */
static int table_writer(uint32_t base, const char *function) {
  /* The order matters: an uninitialized slot is reported, a virtual slot is skipped silently, and
     only a real board has its run bit tested. */
  if (!vt6230_checked(base, function)) return 0;
  if (xpb_slot_is_virtual(vt6230_slot(base))) return 0;
  if (running(base)) {
    refuse_running(base, function);
    return 0;
  }
  return 1;
}

/* ---- control ----------------------------------------------------------------------------- */

void vt6230_apu_start(uint32_t base) {
  /* The run bit is set first, and the injection FIFO is written only after the wait. */
  vt6230_reg_change(base, VT6230_MODE, 0, VT6230_MODE_APU_RUN);
  vtvl_busy_wait(2e-6);
  vt6230_reg_write(base, VT6230_FIFO_INJECTION, 0x80000000u);
}

void vt6230_apu_stop(uint32_t base) { vt6230_reg_change(base, VT6230_MODE, VT6230_MODE_APU_RUN, 0); }

void vt6230_apu_position_write(uint32_t base, double rad) {
  if (running(base)) {
    /* While the unit runs, a virtual slot drops the write silently and a real one reports error
       102. */
    if (!xpb_slot_is_virtual(vt6230_slot(base))) refuse_running(base, "vt6230_apu_position_write");
    return;
  }
  /* The step lands in the top 13 bits, and the shift drops anything above them, so the angle wraps
     after one cycle. 1 rad becomes step 651 and reads back as about 0.9986 rad. */
  vt6230_reg_write(base, VT6230_APU_POSITION, (uint32_t)trunc32(rad * 651.898646819283) << 19);
}

void vt6230_apu_position_read(uint32_t base, double *rad) {
  if (rad) *rad = (double)(vt6230_reg_read(base, VT6230_APU_POSITION) >> 19) * 4.0 * 3.141592654 / 8192.0;
}

void vt6230_apu_velocity_write(uint32_t base, double rad_per_s) {
  /* The scaled speed fills the upper half of the register: 100 rad/s gives 1068. */
  vt6230_reg_write(base, VT6230_APU_VELOCITY, (uint32_t)trunc32(10.680707429487132 * rad_per_s + 0.5) << 16);
}

static uint32_t amplitude(double volts) {
  /* Written as a negated comparison so that a NaN also becomes 0. The upper limit keeps the result
     in 12 bits, as 40 V gives exactly 4095. */
  if (!(volts > 0.0)) volts = 0.0;
  if (volts > 40.0) volts = 40.0;
  return (uint32_t)trunc32(volts * 102.375) << 20;
}

void vt6230_crank_output_ampl_set(uint32_t base, double volts) {
  vt6230_reg_write(base, VT6230_CRANK_AMPL, amplitude(volts));
}

void vt6230_cam_output_ampl_set(uint32_t base, int cam, double volts) {
  if (cam == 1 || cam == 2) vt6230_reg_write(base, cam == 1 ? VT6230_CAM1_AMPL : VT6230_CAM2_AMPL, amplitude(volts));
}

void vt6230_cam_phase_write(uint32_t base, int cam, double rad) {
  if (cam != 1 && cam != 2) return;
  /* Gives 3 for cam 1 and 19 for cam 2, so the two 13-bit fields occupy bits 3 to 15 and 19 to 31. */
  uint32_t shift = 16u * (uint32_t)cam - 13u;
  /* No 0.5 is added here, unlike in vt6230_angle_step. The mask wraps a negative phase, so -1
     becomes 0x1FFF. */
  uint32_t field = (uint32_t)trunc32(rad * VT6230_STEPS / VT6230_CYCLE_RAD) & 0x1FFFu;
  vt6230_reg_change(base, VT6230_CAM_PHASE, 0x1FFFu << shift, field << shift);
}

void vt6230_cam_phase_read(uint32_t base, int cam, double *rad) {
  if ((cam != 1 && cam != 2) || !rad) return;
  uint32_t field = vt6230_reg_read(base, VT6230_CAM_PHASE) >> (16u * (uint32_t)cam - 13u) & 0x1FFFu;
  *rad = (double)field * 4.0 * 3.141592654 * 0.0001220703125;
}

void vt6230_crank_table_select(uint32_t base, int table) {
  /* Tables 1 to 8 are stored as 0 to 7 in bits 4 to 6; other numbers wrap, so 9 selects table 1. */
  vt6230_reg_change(base, VT6230_MODE, 7u << 4, ((uint32_t)(table - 1) & 7u) << 4);
}

void vt6230_cam_table_select(uint32_t base, int cam, int table) {
  if (cam != 1 && cam != 2) return;
  /* Cam 1 uses bits 7 to 9 and cam 2 bits 10 to 12, next to the crank field. */
  uint32_t shift = cam == 1 ? 7u : 10u;
  vt6230_reg_change(base, VT6230_MODE, 7u << shift, ((uint32_t)(table - 1) & 7u) << shift);
}

/* ---- wave tables ------------------------------------------------------------------------- */

static void table_load(uint32_t base, uint32_t first_word, const int32_t *samples, const char *function,
                       const char *access_format) {
  if (!vt6230_checked(base, function) || xpb_slot_is_virtual(vt6230_slot(base))) return;
  vt6230_wavetbl_data = samples;
  if (!samples) return;
  /* Held from the run test to the end of the read-back; each path releases it before reporting an
     error. */
  torlib_int_lock_t l = torlib_int_lock();
  if (running(base)) {
    torlib_int_unlock(l);
    refuse_running(base, function);
    return;
  }
  /* The low byte of a sample has its sign bit flipped and goes into the top byte of the word: -128
     becomes 0x00, 0 becomes 0x80 and 127 becomes 0xFF. */
  for (uint32_t i = 0; i < VT6230_STEPS; ++i)
    sim_reg_write32(word_address(base, first_word + i), (((uint32_t)samples[i] & 0xFFu) ^ 0x80u) << 24);
  int bad = 0;
  for (uint32_t i = 0; i < VT6230_STEPS && !bad; ++i)
    bad = (sim_reg_read32(word_address(base, first_word + i)) >> 24) != ((((uint32_t)samples[i] & 0xFFu) ^ 0x80u));
  torlib_int_unlock(l);
  if (bad) fail(base, 101, access_format, function);
}

void vt6230_crank_table_load(uint32_t base, int table, const int32_t *samples) {
  if (table < 1 || table > 8) return;
  /* Table 1 starts at word 0x10000 and table 8 at 0x1E000. */
  table_load(base, 0xE000u + 0x2000u * (uint32_t)table, samples, "vt6230_crank_table_load",
             "%s(0x%02lx): Memory access error!");
}

void vt6230_cam_table_load(uint32_t base, int cam, int table, const int32_t *samples) {
  if (cam < 1 || cam > 2 || table < 1 || table > 8) return;
  /* The cam tables follow the crank tables: cam 1 table 1 starts at word 0x20000 and cam 2 table 8
     at 0x3E000. */
  table_load(base, 0xE000u + 0x2000u * (uint32_t)(8 * cam + table), samples, "vt6230_cam_table_load",
             "%s()(0x%02lx): Memory access error!");
}

/* ---- event windows ----------------------------------------------------------------------- */

static int in_window(int32_t i, int32_t n, int32_t m) { return n < m ? n <= i && i < m : m < n && (i < m || i >= n); }

/* The window includes its start step and excludes its end step. A start after the end wraps
   through step 0: 8000 to 100 covers steps from 8000 up and those below 100. Equal steps give an
   empty window, which clears the bit everywhere. */
void vt6230_event_window_set(uint32_t base, int window, double start, double end) {
  static const char name[] = "vt6230_event_window_set";
  if (window < 1 || window > 16) return;
  if (!table_writer(base, name)) return;
  const vt6230_state *s = vt6230_state_of(base);
  if (window >= 15 && !(s && s->extended)) {
    fail(base, 106, "%s(0x%02lX): VT6230 board rev. 4 or higher required!", name);
    return;
  }
  uint32_t table = window <= 8 ? VT6230_WINDOW_TABLE_LOW / 4u : VT6230_WINDOW_TABLE_HIGH / 4u;
  /* Both tables use bits 24 to 31: window 1 and window 9 each get bit 24, window 8 and window 16
     bit 31. */
  uint32_t bit = 1u << (window <= 8 ? window + 23 : window + 15);
  /* The end may equal the step count, so a window from 0 to a full cycle covers the whole table. */
  int32_t n = vt6230_angle_step(start), m = vt6230_angle_step(end);
  for (int32_t i = 0; i < VT6230_STEPS; ++i) {
    uint32_t a = word_address(base, table + (uint32_t)i);
    uint32_t v = sim_reg_read32(a) & ~bit;
    sim_reg_write32(a, in_window(i, n, m) ? v | bit : v);
  }
  for (int32_t i = 0; i < VT6230_STEPS; ++i)
    if (((sim_reg_read32(word_address(base, table + (uint32_t)i)) & bit) != 0) != in_window(i, n, m)) {
      fail(base, 101, "%s(0x%02lx): Memory access error!", name);
      return;
    }
}

/* ---- position interrupts ----------------------------------------------------------------- */

void vt6230_int_position_set(uint32_t base, int channel, int count, const double *angles) {
  static const char name[] = "vt6230_int_position_set";
  if (channel < 1 || channel > 8) return;
  if (!table_writer(base, name)) return;
  /* With no usable angles the loops still run, which removes the channel's bit from the whole
     table. */
  if (count < 0 || !angles) count = 0;
  uint32_t bit = 1u << (channel + 23);
  /* The steps that must carry the bit, in any order of the angles. */
  static uint8_t wanted[VT6230_STEPS];
  /* The array is static and still holds the marks of the previous call. */
  for (int32_t i = 0; i < VT6230_STEPS; ++i) wanted[i] = 0;
  for (int j = 0; j < count; ++j) {
    /* Each angle marks its own step and the next one, wrapping at the end: step 8191 marks 8191
       and 0. */
    uint32_t p = (uint32_t)vt6230_angle_step(angles[j]) & 0x1FFFu;
    wanted[p] = wanted[(p + 1) & 0x1FFFu] = 1;
  }
  /* One pass writes each step once, so angles that are close together cannot clear each other's
     marks. */
  for (uint32_t i = 0; i < VT6230_STEPS; ++i) {
    uint32_t a = word_address(base, VT6230_POSITION_TABLE / 4u + i);
    uint32_t v = sim_reg_read32(a) & ~bit;
    sim_reg_write32(a, wanted[i] ? v | bit : v);
  }
  for (uint32_t i = 0; i < VT6230_STEPS; ++i)
    if (((sim_reg_read32(word_address(base, VT6230_POSITION_TABLE / 4u + i)) & bit) != 0) != wanted[i]) {
      fail(base, 101, "%s(0x%02lx): Memory access error!", name);
      return;
    }
}
