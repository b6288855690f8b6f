/* For a board's torlib_board.h when the board has no external memory area: a queue's
 * buffer is always taken from the host-shared heap. */
#ifndef ZPR_TORLIB_NO_EXTMEM_H
#define ZPR_TORLIB_NO_EXTMEM_H

#include <stdint.h>

static inline int torlib_extmem_present(void) { return 0; }
static inline void *torlib_extmem_alloc(uint32_t size) {
  (void)size;
  return 0;
}
static inline int torlib_extmem_holds(const void *p) {
  (void)p;
  return 0;
}

#endif
