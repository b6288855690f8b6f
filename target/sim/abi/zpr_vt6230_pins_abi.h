/* The pins of a simulated VT6230: the slot's page in the board's memory object (at
 * ZPR_SLOT_PAGES + slot x ZPR_SLOT_PAGE_SIZE), made at boot for every described VT6230 and
 * named in the board's directory entry ("vt6230 <slot>=<object>@<offset>"), where a host
 * program stands at the board's connectors. While the host marks the page in use, the
 * board model reads the inputs from it when the driver reads its registers; otherwise
 * they stay the registers' own. The model writes the outputs as the driver writes them
 * (raw register words, timing outputs also decoded). The step words let a host ask a
 * board image for steps: each request names the board time to advance first; the image
 * answers by setting `step_done` to `step_request` after the step, with the angle unit's
 * view published. Every field is naturally aligned; the Python module mirrors them. */
#ifndef ZPR_VT6230_PINS_ABI_H
#define ZPR_VT6230_PINS_ABI_H

#include <stdint.h>

#define ZPR_VT6230_PINS_MAGIC 0x4E495036u /* "6PIN" */
#define ZPR_VT6230_PINS_SIZE 4096u

struct zpr_vt6230_pins {
  uint32_t magic, size;
  /* step protocol */
  uint32_t step_request, step_done;
  uint64_t step_ns; /* board time to advance before the step */
  /* inputs */
  uint32_t adc[16]; /* 12-bit counts */
  uint32_t bits_in; /* 16 bits */
  uint32_t pad0;
  double in_period[8], in_duty[8]; /* PWM inputs (s, 0-1) */
  double in_frequency[8];          /* frequency inputs (Hz); 0: the channel measures PWM */
  /* outputs */
  uint32_t dac[12], resistance[6], threshold, bits_out;
  uint32_t timing_out[6];                              /* as written */
  double out_period[6], out_duty[6], out_frequency[6]; /* decoded; 0 where not that kind */
  /* angle unit at the last published step */
  uint32_t apu_step;
  int32_t crank, cam1, cam2;
  uint32_t windows;   /* 1-16 in bits 0-15 */
  uint32_t positions; /* position interrupt channels since the previous publication */
  /* Pulse scripts (inputs): per ignition channel (1-6, aux 1, aux 2) and injection channel
   * up to 8 edges, each ZPR_VT6230_EDGE | (start ? ZPR_VT6230_EDGE_START : 0) and either an
   * angle step (an event word when the angle unit reaches it) or ZPR_VT6230_EDGE_TIME | a
   * time in microseconds after the script's previous edge (after the cycle's start for the
   * first). Starts carry the angle; ends the angle, or in the channel's time capture mode
   * the time since its start. Every scripted channel gets an end of cycle when the unit
   * passes 720 degrees. */
  uint32_t ign_script[8][8], inj_script[8][8];
  /* What the image's model read last from the capture of ignition 1 (its model variables). */
  int32_t capture_count;
  uint32_t pad1;
  double capture_start[8], capture_end[8];
  /* The same for aux 2, which the image captures in time. */
  int32_t aux2_count;
  uint32_t pad2;
  double aux2_start[8], aux2_end[8];
  /* Nonzero while a host stands at the pins (set by the host). */
  uint32_t in_use;
  uint32_t pad3;
};

#define ZPR_VT6230_EDGE 0x80000000u
#define ZPR_VT6230_EDGE_START 0x40000000u
#define ZPR_VT6230_EDGE_TIME 0x20000000u
#define ZPR_VT6230_EDGE_US 0x1FFFFFFFu

#endif
