/* The board clock as a simulation runs it: in real time, or stepped, where only the host
 * moves it and the engine's budgets are counted in reads. What the engine and the frames
 * ask of it; a board of its own runs in real time and answers "not stepped". Every
 * operation is the simulator's call, inline. */
#ifndef ZPR_TORLIB_STEPCLOCK_H
#define ZPR_TORLIB_STEPCLOCK_H

#include <stdint.h>

#include "zpr_sim.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline int torlib_stepclock_on(void) { return sim_clock_is_stepped(); }
/* Stepped: whether a read in any context advances the counter. */
static inline int torlib_stepclock_reads_move(void) { return sim_tsc_reads_move(); }
/* Stepped: called after the counter was moved by anything but a read, or its read
 * increment changed; null withdraws it. */
static inline void torlib_stepclock_set_moved_hook(void (*fn)(void)) { sim_clock_set_moved_hook(fn); }
/* The model's time (seconds), for the host's runs to a model time; null withdraws it. */
static inline void torlib_stepclock_publish_model_time(const double *time) { sim_publish_model_time(time); }
/* Releases of the step timer so far, in either clock mode. */
static inline uint64_t torlib_stepclock_releases(void) {
  return __atomic_load_n(&sim_ctl()->step_releases, __ATOMIC_ACQUIRE);
}

#ifdef __cplusplus
}
#endif
#endif
