/* A VT3741 image for the USB recorder's host tests, on the stepped clock it moves itself:
 * it enters three variables and writes them every step, runs the background pass, then
 * waits until the controller has taken everything and idles until the host's stop.
 * VT3741_IMAGE=record: 400 steps of 1 s (across 171.8 s and 343.6 s of recording time).
 * VT3741_IMAGE=full: steps of 1 ms with 1000 values each until the stick is full, the
 * controller said so and values were lost; phase 1 then waits for the host to empty the
 * stick, goes on until a write succeeds again, and writes ten steps more.
 * VT3741_IMAGE=remove: 100 steps of 1 ms taken onto the stick (phase 1), then steps until the
 * host has pulled the stick and the controller said so (phase 3), then until the stick put
 * back has taken everything. Its message FIFO is laid only after the controller saw the
 * stick gone.
 * Each stage gives up (phase 99) after 40 s of real time, before the host test's wait ends;
 * the image writes only when the FIFO has room for it, except where values are to be lost,
 * so that a controller kept from running by a busy host loses nothing it should not. */
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vt3741.h"
#include "vt_usb_flrec.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_usbstick.h"

volatile uint32_t image_phase;         /* 1 stick full seen or first part taken, 3 removal seen, 2 done, 99 gave up */
volatile uint32_t image_failed_writes; /* before the first write that succeeded again */
volatile uint32_t image_full_messages; /* the controller's full message, printed */
volatile uint32_t image_removed_messages;

static uint16_t ids[3];

static int hook(int message_class, int dialog, int module, int number, const char *text) {
  (void)dialog, (void)text;
  if (message_class == MSG_CLASS_WARNING && module == 5 && number == ZPR_USBSTICK_MSG_FULL) ++image_full_messages;
  if (message_class == MSG_CLASS_WARNING && module == 5 && number == ZPR_USBSTICK_MSG_REMOVED) ++image_removed_messages;
  return 1;
}

static void step(uint64_t ns) { sim_clock_advance(ns * sim_tsc_hz() / 1000000000ull); }

static void nap(void) {
  struct timespec t = {0, 200000};
  nanosleep(&t, NULL);
}

static uint64_t real_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

/* The deadline of a stage, and whether it is still ahead. */
#define STAGE_NS 40000000000ull
static uint64_t stage_end(void) { return real_ns() + STAGE_NS; }
static int before(uint64_t end) { return real_ns() < end; }

/* Steps of 1 ms until the controller has made room for n records. */
static int room_for(uint32_t n) {
  for (uint64_t end = stage_end(); before(end);) {
    if (vtflrec_usb_fifo_free(gVtFlRecUsb.fifo) >= n) return 1;
    step(1000000);
    nap();
  }
  return 0;
}

static int write3(uint32_t k) {
  int rc = vtflrec_usb_write_float32(ids[0], 0.5f * (float)k);
  int rc2 = vtflrec_usb_write_int32(ids[1], (int32_t)k);
  int rc3 = vtflrec_usb_write_int32(ids[2], (int32_t)(k % 2));
  return rc ? rc : rc2 ? rc2 : rc3;
}

/* The controller has taken all that is held. */
static int drained(void) {
  for (uint64_t end = stage_end(); before(end);) {
    if (vtflrec_usb_fifo_available(gVtFlRecUsb.fifo) == 0) return 1;
    step(1000000);
    nap();
  }
  return 0;
}

static int full_run(void) {
  uint32_t k = 0;
  /* Until the stick is full nothing is lost; after its message the FIFO fills and loses. */
  for (uint64_t end = stage_end(); before(end) && !(image_full_messages && gVtFlRecUsb.failed_writes);) {
    step(1000000);
    if (!image_full_messages && vtflrec_usb_fifo_free(gVtFlRecUsb.fifo) < 1000) {
      vt_usb_flrec_msg_background();
      nap();
      continue;
    }
    for (int i = 0; i < 333; ++i) write3(++k);
    vt_usb_flrec_msg_background();
    nap();
  }
  if (!image_full_messages) return 0;
  image_failed_writes = gVtFlRecUsb.failed_writes;
  image_phase = 1;
  for (uint64_t end = stage_end(); before(end);) {
    step(1000000);
    uint32_t failed = gVtFlRecUsb.failed_writes;
    if (vtflrec_usb_write_int32(ids[1], (int32_t)++k) == 0) {
      image_failed_writes = failed;
      for (int s = 0; s < 10; ++s) {
        if (!room_for(16)) return 0;
        step(1000000);
        if (write3(++k) != 0) return 0;
        vt_usb_flrec_msg_background();
      }
      return 1;
    }
    vt_usb_flrec_msg_background();
    nap();
  }
  return 0;
}

static int remove_run(void) {
  uint32_t k = 0;
  for (; k < 100; ++k) {
    step(1000000);
    if (write3(k + 1) != 0) return 0;
  }
  if (!drained()) return 0;
  image_phase = 1;
  /* The message FIFO is laid anew only once the controller has said that the stick is
   * gone: its message must wait for the processor's FIFO, not go into one of its own. */
  int laid = 0;
  for (uint64_t end = stage_end(); before(end) && !image_removed_messages;) {
    step(1000000);
    if (write3(++k) != 0) return 0;
    if (!laid && sim_usbstick_state() == SIM_USBSTICK_REMOVED) laid = vt_usb_flrec_msg_init(1) == 0;
    if (laid) vt_usb_flrec_msg_background();
    nap();
  }
  if (!image_removed_messages) return 0;
  image_phase = 3;
  for (int s = 0; s < 50; ++s) {
    step(1000000);
    if (write3(++k) != 0) return 0;
  }
  return 1;
}

int main(void) {
  vtmem_init();
  vcm_init();
  msg_init();
  ts_init(0, 0.0);
  msg_debug_hook_set(hook);
  const char *mode = getenv("VT3741_IMAGE");
  int ok = vtflrec_usb_initialize(0, 3) == 0 && vtflrec_usb_add_variable("speed", 1, &ids[0]) == 0 &&
           vtflrec_usb_add_variable("count", 0, &ids[1]) == 0 && vtflrec_usb_add_variable("flag", 0, &ids[2]) == 0;
  if (ok && mode && strcmp(mode, "full") == 0) {
    ok = full_run();
  } else if (ok && mode && strcmp(mode, "remove") == 0) {
    ok = remove_run();
  } else if (ok) {
    for (uint32_t k = 1; k <= 400; ++k) {
      step(1000000000ull);
      if (write3(k) != 0) ok = 0;
      vt_usb_flrec_msg_background();
    }
  }
  image_phase = ok && drained() ? 2 : 99;
  while (!sim_stop_requested()) {
    vt_usb_flrec_msg_background();
    sim_cpu_idle();
  }
  sim_stop_answer();
  return 0;
}
