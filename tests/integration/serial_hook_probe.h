/* The record serial_hook_board.c publishes through the image anchor. */
#ifndef ZPR_SERIAL_HOOK_PROBE_H
#define ZPR_SERIAL_HOOK_PROBE_H

#include <stdint.h>

#define SHPROBE_MAGIC 0x4B4F4853u /* "SHOK" */
#define SHPROBE_SLOT 5u
/* VT6430S: channel 1 on line 1; VT6222: its port (channel 0) on line 7. */
#define SHPROBE_KERNEL 1u /* the kernel's bus service */
#define SHPROBE_MASTER 2u /* the bus module's master service */

struct serial_hook_probe {
  uint32_t magic;
  uint32_t ready; /* the set-up is done (setup holds its result) */
  uint32_t setup; /* 0, or the step that failed */
  uint32_t path;  /* the line's vector after the set-up: SHPROBE_KERNEL, SHPROBE_MASTER or 0 */
  uint32_t runs;  /* releases of the receive task */
  uint32_t count; /* bytes it took */
  uint32_t hooks; /* calls of the line's hook */
  uint8_t bytes[64];
};

#endif
