/* The board header of the VT3615 under the name common code includes. */
#ifndef ZPR_BOARD_H
#define ZPR_BOARD_H

#include "vt3615_board.h"

#endif
