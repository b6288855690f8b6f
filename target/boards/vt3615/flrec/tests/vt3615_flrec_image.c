/* A VT3615 image that records into its flight recorder on the flash file the launcher (or
 * ZPR_VT3615_FLASH) gives it, then serves until the host's stop so that the host reads
 * the stream. Messages are printed as "warning N" / "error N" lines. Modes:
 *   record     linear, 3 variables; value i of variable 1 + i % 3 at board time
 *              1.0 + i * 0.005 s after the initialisation, up to past 215 s
 *   stall K    ring; 40 values, then the background held while K more are written,
 *              then 40 more with the background running; prints "lost N"
 *   register   the registration cases, printed as "add <name> <result> <id>"
 *   retype     a name registered again with another type (ends with 503)
 *   churn      ring, values written and the background served until killed
 *   position   the ring of churn started again: prints where it would write next
 *   fill       linear, 4 blocks, written until the write answers full
 *   ring       a ring recorder of 4 blocks initialised
 * "recorded" is printed when the writes are done, and image_recorded set to 1; with
 * ZPR_VT3615_FLREC_QUIT set the image ends then. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vt3615.h"
#include "vt6421_svc.h"
#include "vtflash.h"
#include "msg_stdout_hook.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtflrec.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

volatile uint32_t image_recorded;

/* The background until the machine is idle and the recorder's units are confirmed. */
static void drain(void) {
  VtFlRecState *s = &VTFlRecStateHandle;
  for (int i = 0; i < 1000000; ++i) {
    vtflash_background_service();
    vtflash_flight_rec_exec_check(s);
    if (VTFlashState == 1 && VTFlashCommandRequest == 0 && s->pending == 0 && s->recycles_pending == 0) break;
  }
}

/* Board seconds of the time base per second of the simulator's clock: the time base
 * counts at the rate of the described bus clock. */
static double tb_rate(void) {
  static double rate;
  if (rate == 0) {
    const double f0 = vt3615_timebase_fltread();
    sim_clock_advance(sim_tsc_hz() / 10u);
    rate = (vt3615_timebase_fltread() - f0) / 0.1;
  }
  return rate;
}

static void at_time(double t) {
  for (double now; (now = vt3615_timebase_fltread()) < t;)
    sim_clock_advance((uint64_t)((t - now) / tb_rate() * (double)sim_tsc_hz()) + 1u);
}

static uint8_t ids[3];
/* Read by the host: the interrupt status the recorder's start left. */
volatile uint32_t image_status_after_start;

static void three_variables(void) {
  const char *names[3] = {"speed", "torque", "counter"};
  for (int i = 0; i < 3; ++i) vtflrec_add_variable(names[i], (uint8_t)(i == 0 ? 1 : 6), &ids[i]);
  vtflrec_start();
  image_status_after_start = vt3615_get_interrupt_status();
}

static int record(void) {
  vtflrec_initialize(VTFLREC_LINEAR, 8);
  three_variables();
  const double t0 = VTFlRecInitTbStamp.high * 214.7483648 + VTFlRecInitTbStamp.low * 5e-8;
  for (uint32_t i = 0; 1.0 + i * 0.005 < 215.5; ++i) {
    at_time(t0 + 1.0 + i * 0.005);
    const int rc = vtflrec_write_int32(ids[i % 3], (int32_t)i);
    if (rc) {
      printf("write %u: %d\n", i, rc);
      return 1;
    }
    if (VTFlRecStateHandle.pending + 2u >= VTFlRecStateHandle.unit_count) drain();
  }
  return 0;
}

static int stall(int held) {
  vtflrec_initialize(VTFLREC_RING, 6);
  three_variables();
  const double t0 = vt3615_timebase_fltread();
  uint32_t i = 0, lost = 0;
  for (; i < 40; ++i) {
    at_time(t0 + 0.001 * (i + 1));
    if (vtflrec_write_int32(ids[i % 3], (int32_t)i)) return 1;
    drain();
  }
  for (int k = 0; k < held; ++k, ++i) {
    at_time(t0 + 0.001 * (i + 1));
    const int rc = vtflrec_write_int32(ids[i % 3], (int32_t)i);
    if (rc == VTFLREC_LOST) ++lost;
    else if (rc) return 1;
  }
  drain();
  for (int k = 0; k < 40; ++k, ++i) {
    at_time(t0 + 0.001 * (i + 1));
    if (vtflrec_write_int32(ids[i % 3], (int32_t)i)) return 1;
    drain();
  }
  printf("lost %u\n", lost);
  return 0;
}

static void show(const char *name, uint8_t type) {
  uint8_t id = 99;
  const int rc = vtflrec_add_variable(name, type, &id);
  printf("add %s %d %u\n", name, rc, id);
}


/* The id of an entry's parent in the common registry, 0 at the top. */
static int32_t parent_of(int32_t id) {
  const vcm_module_descriptor_struct *stack[16] = {0}, *parents[16] = {0};
  int n = 0;
  for (const vcm_module_descriptor_struct *e = vcm_entry_at(vcm_header()->root_offset); e; e = vcm_entry_at(e->next_sibling))
    stack[n] = e, parents[n++] = NULL;
  while (n > 0) {
    const vcm_module_descriptor_struct *e = stack[--n], *p = parents[n];
    if (e->id == id) return p ? p->id : 0;
    for (const vcm_module_descriptor_struct *c = vcm_entry_at(e->first_child); c && n < 16; c = vcm_entry_at(c->next_sibling))
      stack[n] = c, parents[n++] = e;
  }
  return 0;
}
static void vcm_show(int32_t id) {
  const vcm_module_descriptor_struct *e = vcm_module_find(id, NULL);
  if (e)
    printf("vcm %d %s %u.%u.%u type %u under %d\n", id, (const char *)e->name, e->version_major, e->version_minor,
           e->version_sub, e->version_type, parent_of(id));
}

static int registration(void) {
  vtflrec_vcm_register();
  vcm_show(4612);
  vtflrec_initialize(VTFLREC_LINEAR, 4);
  vtflrec_initialize(VTFLREC_RING, 9); /* no effect */
  printf("mode %u blocks %u\n", VTFlRecStateHandle.mode, VTFlRecStateHandle.block_count);
  show("first", 3);
  show("second", 7);
  show("first", 3);
  char name[16];
  for (int i = 3; i <= 250; ++i) {
    uint8_t id;
    snprintf(name, sizeof name, "v%d", i);
    if (vtflrec_add_variable(name, 1, &id) != 0 || id != i) {
      printf("add %s failed\n", name);
      return 1;
    }
  }
  show("onemore", 1);
  show("second", 7);
  printf("demand %u\n", VTFlRecStateHandle.demand);
  vtflrec_start();
  const uint32_t v = 5;
  printf("write 0: %d, write 251: %d, write 250: %d\n", vtflrec_write(&VTFlRecStateHandle, 0, &v),
         vtflrec_write(&VTFlRecStateHandle, 251, &v), vtflrec_write(&VTFlRecStateHandle, 250, &v));
  return 0;
}

/* A linear recorder written until it is full. */
static int fill(void) {
  vtflrec_initialize(VTFLREC_LINEAR, 4);
  three_variables();
  uint32_t n = 0;
  int rc = 0;
  for (; n < 1000000 && (rc = vtflrec_write_int32(ids[n % 3], (int32_t)n)) == 0; ++n)
    if (VTFlRecStateHandle.pending + 2u >= VTFlRecStateHandle.unit_count) drain();
  printf("fill: %d after %u\n", rc, n);
  return rc == VTFLREC_FULL ? 0 : 1;
}

__attribute__((noreturn)) static void churn(void) {
  vtflrec_initialize(VTFLREC_RING, 4);
  three_variables();
  puts("churn: running");
  fflush(stdout);
  for (uint32_t i = 0;; ++i) {
    vtflrec_write_int32(ids[i % 3], (int32_t)i);
    vtflash_background_service();
  }
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  /* Each read of the clock moves it by 1 us, so that the flash's polls see time pass. */
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  sim_flash_timing(20000, 2000, 1000);
  msg_debug_hook_set(msg_stdout_hook);
  vt3615_cfg_section->bs_appl_location = 2;
  /* The board library's root, as the board initialisation registers it first. */
  vcm_module_register(4354, NULL, "Torlib3615", 2, 8, 0, VCM_TYPE_RELEASE, 0, 0, 0, 0);
  vtflash_init(&vt3615_flash_handle);
  if (vt3615_cfg_section->vtflash_error_state) {
    printf("scan error %u\n", vt3615_cfg_section->vtflash_error_state);
    return 1;
  }
  tb_rate();
  int rc = 1;
  if (strcmp(mode, "record") == 0) rc = record();
  else if (strcmp(mode, "stall") == 0) rc = stall(argc > 2 ? atoi(argv[2]) : 10);
  else if (strcmp(mode, "register") == 0) rc = registration();
  else if (strcmp(mode, "churn") == 0) churn();
  else if (strcmp(mode, "fill") == 0) rc = fill();
  else if (strcmp(mode, "ring") == 0) {
    vtflrec_initialize(VTFLREC_RING, 4);
    rc = 0;
  } else if (strcmp(mode, "position") == 0) {
    vtflrec_initialize(VTFLREC_RING, 4);
    printf("at 0x%08X %u full %u\n", VTFlRecStateHandle.current_block, VTFlRecStateHandle.offset,
           VTFlRecStateHandle.full);
    rc = 0;
  }
  else if (strcmp(mode, "retype") == 0) {
    uint8_t id;
    vtflrec_initialize(VTFLREC_LINEAR, 4);
    vtflrec_add_variable("x", 1, &id);
    vtflrec_add_variable("x", 2, &id);
  }
  /* What a host reset does: the partly filled unit programmed too. */
  vtflash_exit_flush();
  drain();
  puts(rc ? "failed" : "recorded");
  fflush(stdout);
  image_recorded = rc ? 2u : 1u;
  if (getenv("ZPR_VT3615_FLREC_QUIT")) return rc;
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return rc;
}
