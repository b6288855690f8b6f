/* The processor as the kernel gives it to common code (the engine, the frames): the plain
 * interrupt flag and its brief form, the cycle counter, the background's pause, register
 * reads and the note of a timer task's overrun. Common code calls these and never the
 * platform below; here the platform is the board simulator, and every operation is its
 * call, inline, so that no step pays for the layer. */
#ifndef ZPR_TORLIB_CPU_H
#define ZPR_TORLIB_CPU_H

#include <stdint.h>

#include "zpr_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- interrupt flag ------------------------------------------------------------------ */

/* Unmeasured: the frames' state changes and their ends. The measured lock is
 * torlib_int_lock (torlib_cfg.h). */
static inline void torlib_cpu_int_disable(void) { sim_irq_disable(); }
static inline void torlib_cpu_int_enable(void) { sim_irq_enable(); }
static inline unsigned long torlib_cpu_int_save(void) { return sim_irq_save(); } /* old flag (1 enabled) */
static inline void torlib_cpu_int_restore(unsigned long flag) { sim_irq_restore(flag); }
/* A section of a few instructions (a coroutine switch): no call, and what came meanwhile
 * is delivered at the end, as a restore does. */
static inline __attribute__((always_inline)) int torlib_cpu_int_brief_begin(void) { return sim_irq_brief_begin(); }
static inline __attribute__((always_inline)) void torlib_cpu_int_brief_end(int was) { sim_irq_brief_end(was); }

/* ---- cycle counter ------------------------------------------------------------------- */

static inline uint64_t torlib_cpu_ticks(void) { return sim_tsc_read(); }
static inline uint64_t torlib_cpu_tick_hz(void) { return sim_tsc_hz(); }

/* ---- background ---------------------------------------------------------------------- */

/* The background loop's pause: back after an interrupt, a doorbell from the host or about
 * a millisecond. */
static inline void torlib_cpu_idle(void) { sim_cpu_idle(); }
/* The background has more to do at once: its next pause returns at once. */
static inline void torlib_cpu_pass_again(void) { sim_cpu_pass_again(); }

/* ---- registers and overruns ---------------------------------------------------------- */

static inline uint32_t torlib_cpu_reg_read32(uint32_t addr) { return sim_reg_read32(addr); }
/* A timer task's overrun was reported: the board's log names the stall of the processor's
 * host it followed, if any. */
static inline void torlib_cpu_overrun_reported(void) { sim_overrun_reported(); }

#ifdef __cplusplus
}
#endif
#endif
