/* The master-command step's roles on the VT3626 (mastserv.c): the configuration block's. */
#ifndef ZPR_MASTSERV_BOARD_H
#define ZPR_MASTSERV_BOARD_H

#include "mastserv_cfgblock.h"

#endif
