/* The record lin_hook_board.c publishes through the image anchor. */
#ifndef ZPR_LIN_HOOK_PROBE_H
#define ZPR_LIN_HOOK_PROBE_H

#include <stdint.h>

#define LHPROBE_MAGIC 0x4B484C4Cu /* "LLHK" */
#define LHPROBE_SLOT 5u
#define LHPROBE_CAUSES 6u  /* LIN interrupts 0-4: replies 3, 5, 7, 9, 13 of channel 0; 5: requested */
#define LHPROBE_REQUESTED 5u

struct lin_hook_probe {
  uint32_t magic;
  uint32_t ready;                  /* the set-up is done (setup holds its result) */
  uint32_t setup;                  /* 0, or the step that failed */
  uint32_t hooks;                  /* calls of the line's hook */
  uint32_t runs[LHPROBE_CAUSES];   /* releases of each cause's task */
  uint32_t replies[16];            /* replies that reached their channel's signal list, by id */
  uint32_t baud_info, baud_scan;   /* the rate in the last channel information and baud scan */
};

#endif
