/* The probe record of the FlexRay test image (flexray_board.c), read and written by the
 * host test of command 33 (flexray_cmd33_test.cpp). Every address in it is a board address. */
#ifndef FLEXRAY_PROBE_H
#define FLEXRAY_PROBE_H

#include <stdint.h>

#define FRPROBE_MAGIC 0x50524646u /* "FFRP" */

typedef struct frprobe_record {
  uint32_t magic;
  uint32_t source;           /* host: 1 = the controller is the time source, 0 = none */
  uint32_t protstatus;       /* host: what the controller reports as its protocol status */
  uint32_t cycle, macrotick; /* host: the controller's global time */
  uint32_t ticks_per_macro;  /* of the board's time stamps */
  uint32_t soft_macro, soft_micro, hard_macro, hard_micro; /* the host services' pair */
  uint32_t loop_macro, loop_micro;                         /* board time stamp before each command served */
  uint32_t read_macro, read_micro;                         /* board time stamp taken by the global time read */
  uint32_t result;                                         /* a 36-byte area for the host's record */
  uint32_t result_area[9];
} frprobe_record;

#endif
