/* ktest_boot's roles on the VT3626 (a board type that differs has a header of this name in
 * its tests' directory, found first; not beside ktest_boot.c, where it would always win):
 * the board's clocks and interrupt handling, and its library's registry entry. */
#ifndef ZPR_KTEST_BOARD_H
#define ZPR_KTEST_BOARD_H

#include "init3626.h"
#include "int3626.h"

static inline void ktest_board_start(void) {
  vt3626_clocks_init();
  vt3626_init_interrupt_handling();
}
#define KTEST_BOARD_LIBRARY "Torlib3626"
#define KTEST_BOARD_LIBRARY_MINOR 4

#endif
