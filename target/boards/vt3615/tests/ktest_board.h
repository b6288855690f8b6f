/* ktest_boot's roles on the VT3615: the board's clocks (its interrupt tables are the
 * start-up's), and its library's registry entry. */
#ifndef ZPR_KTEST_BOARD_H
#define ZPR_KTEST_BOARD_H

#include "vt3615.h"

static inline void ktest_board_start(void) { vt3615_clocks_init(); }
#define KTEST_BOARD_LIBRARY "Torlib3615"
#define KTEST_BOARD_LIBRARY_MINOR 8

#endif
