/* A VT3741 image that starts through the board initialisation (and so through the flash
 * management's start-up on the flash file ZPR_VT3741_FLASH names) and then, by its mode:
 *   record  a linear recorder of 8 blocks, 3 variables; value i of variable 1 + i % 3 at
 *           board time 1.0 + i * 0.005 s after the recorder's initialisation, up to past
 *           the 343.6 s in which the 80 ns stamp's low word wraps
 *   ring    a ring recorder of 4 blocks, one variable; value i at 1.0 + i * 0.001 s, for
 *           more than five blocks' worth of records
 *   boot    nothing more: the start-up scan of a flash written before
 *   reset   a linear recorder of one variable given ten values, "reset" printed, then the
 *           host-reset handler: the flash exit programs the open unit and serves the flash
 *           until the host stops the board process
 *   old     (without the board initialisation, whose exit handler would keep the unit)
 *           the older recorder layout's header at the start of the area, the management
 *           started and a recorder asked for: it ends with 504 and status 1
 * Messages are printed as "<class> N: text" lines; "done" ends a good run, which then
 * leaves at once (the exit handler would serve the host for ever). */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "flash3741.h"
#include "init3741.h"
#include "vt3741.h"
#include "vtflash.h"
#include "vtflash_cmd.h"
#include "vtflrec.h"
#include "msg_stdout_hook.h"
#include "vtmsg.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

/* The background until the machine is idle and the recorder's units are confirmed. */
static void drain(void) {
  VtFlRecState *s = &VTFlRecStateHandle;
  for (int i = 0; i < 1000000; ++i) {
    vtflash_background_service();
    vtflash_flight_rec_exec_check(s);
    if (VTFlashState == 1 && VTFlashCommandRequest == 0 && s->pending == 0 && s->recycles_pending == 0) break;
  }
}

/* Time-base seconds per second of the simulator's clock. */
static double tb_rate(void) {
  static double rate;
  if (rate == 0) {
    const double f0 = vt3741_timebase_fltread();
    sim_clock_advance(sim_tsc_hz() / 10u);
    rate = (vt3741_timebase_fltread() - f0) / 0.1;
  }
  return rate;
}

static void at_time(double t) {
  for (double now; (now = vt3741_timebase_fltread()) < t;)
    sim_clock_advance((uint64_t)((t - now) / tb_rate() * (double)sim_tsc_hz()) + 1u);
}

static int record(void) {
  uint8_t ids[3];
  vtflrec_initialize(VTFLREC_LINEAR, 8);
  const char *names[3] = {"speed", "torque", "counter"};
  for (int i = 0; i < 3; ++i) vtflrec_add_variable(names[i], (uint8_t)(i == 0 ? 1 : 6), &ids[i]);
  vtflrec_start();
  const double t0 = (VTFlRecInitTbStamp.high * 4294967296.0 + VTFlRecInitTbStamp.low) * VTFLREC_TICK;
  for (uint32_t i = 0; 1.0 + i * 0.005 < 345.0; ++i) {
    at_time(t0 + 1.0 + i * 0.005);
    const int rc = vtflrec_write_int32(ids[i % 3], (int32_t)i);
    if (rc) {
      printf("write %u: %d\n", i, rc);
      return 1;
    }
    if (VTFlRecStateHandle.pending + 2u >= VTFlRecStateHandle.unit_count) drain();
  }
  vtflash_exit_flush();
  drain();
  return 0;
}

/* Every 0.001 s: 200000 records fill 1.6 MB, the 4-block ring goes round more than once. */
static int ring(void) {
  uint8_t id;
  vtflrec_initialize(VTFLREC_RING, 4);
  vtflrec_add_variable("level", 6, &id);
  vtflrec_start();
  const double t0 = (VTFlRecInitTbStamp.high * 4294967296.0 + VTFlRecInitTbStamp.low) * VTFLREC_TICK;
  for (uint32_t i = 0; i < 200000u; ++i) {
    at_time(t0 + 1.0 + i * 0.001);
    const int rc = vtflrec_write_int32(id, (int32_t)i);
    if (rc) {
      printf("write %u: %d\n", i, rc);
      return 1;
    }
    if (VTFlRecStateHandle.pending + 2u >= VTFlRecStateHandle.unit_count || VTFlRecStateHandle.recycles_pending)
      drain();
  }
  vtflash_exit_flush();
  drain();
  return 0;
}

static int reset(void) {
  uint8_t id;
  vtflrec_initialize(VTFLREC_LINEAR, 8);
  vtflrec_add_variable("level", 6, &id);
  vtflrec_start();
  const double t0 = (VTFlRecInitTbStamp.high * 4294967296.0 + VTFlRecInitTbStamp.low) * VTFLREC_TICK;
  for (int32_t i = 0; i < 10; ++i) {
    at_time(t0 + 1.0 + i * 0.001);
    if (vtflrec_write_int32(id, i)) return 1;
  }
  puts("reset");
  fflush(stdout);
  vt3741_isr_host_reset();
  return 1; /* not reached: the flash exit does not return */
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  /* Each read of the clock moves it by 1 us, so that the flash's polls see time pass. */
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  sim_flash_timing(20000, 2000, 1000);
  msg_debug_hook_set(msg_stdout_hook);
  vt3741_cfg_section->sel_flag = 2; /* loaded into RAM: the recorder is slot 4 */
  if (strcmp(mode, "old") == 0) {
    if (flash3741_write32(VTFLASH_BASE, VTFLASH_FLREC_MAGIC) || flash3741_write32(VTFLASH_BASE + 0x40000u, 0x12345678u))
      return 3;
    vtflash_init(&vt3741_flash_handle);
    printf("handle: %u free\n", vt3741_flash_handle.free_count);
    fflush(stdout);
    vtflrec_initialize(VTFLREC_LINEAR, 8);
    puts("not refused");
    return 2;
  }
  vt3741_init();
  printf("handle: %u blocks, %u free, recorder head %#x\n", vt3741_flash_handle.block_count,
         vt3741_flash_handle.free_count, vt3741_flash_handle.flrec_head);
  tb_rate();
  int rc = 1;
  if (strcmp(mode, "record") == 0) rc = record();
  else if (strcmp(mode, "ring") == 0) rc = ring();
  else if (strcmp(mode, "boot") == 0) rc = 0;
  else if (strcmp(mode, "reset") == 0) rc = reset();
  if (rc == 0) puts("done");
  fflush(stdout);
  _exit(rc);
}
