/* What the board-neutral modules (memory, messages, registry, time stamps, event log,
 * lists, queues) take from the board they are built for: the configuration block, whose
 * words they use sit at the same offsets on every board, the interrupt lock under its
 * common name, and the processor's tick counter with its period. Each board binds them in
 * its torlib_board.h. */
#ifndef ZPR_TORLIB_CFG_H
#define ZPR_TORLIB_CFG_H

#include <stdint.h>

#include "torlib_board.h"

#ifdef __cplusplus
extern "C" {
#endif

static inline volatile uint32_t *torlib_cfg_word(uint32_t offset) {
  return (volatile uint32_t *)(torlib_cfg_base() + offset);
}

#ifdef __cplusplus
}
#endif
#endif
