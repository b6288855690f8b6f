/* What the start-up board image and the host tests that watch it agree on: the probe
 * record it publishes through the simulator's image anchor. */
#ifndef ZPR_STARTUP_PROBE_H
#define ZPR_STARTUP_PROBE_H

#include <stdint.h>

#define STARTUP_PROBE_MAGIC 0x50555453u /* "STUP" */

/* Byte offsets follow the fields, 4 bytes each. */
struct startup_probe {
  volatile uint32_t magic;
  volatile uint32_t phase;              /* STARTUP_PHASE_* */
  volatile uint32_t ctor_boot_state;    /* the boot state the image's constructor saw */
  volatile uint32_t ctor_torlib_found;  /* 1: the board library's entry existed then */
  volatile uint32_t ctor_ran;           /* 1 once the constructor has run */
  volatile uint32_t main_irq_enabled;   /* the interrupt flag when main was entered */
  volatile uint32_t boot_history;       /* board address of the boot-state history */
  volatile uint32_t boot_history_count; /* board address of its count */
  volatile uint32_t passes;             /* background passes of main's loop */
  volatile uint32_t trace_depth;        /* function-trace depth seen by main */
  volatile uint32_t result;             /* case-specific */
};

enum { STARTUP_PHASE_MAIN = 1, STARTUP_PHASE_INITIALISED = 2, STARTUP_PHASE_LOOP = 3, STARTUP_PHASE_LEAVING = 4 };

#endif
