/* What the standard-output board image publishes through the simulator's anchor. */
#ifndef ENGINE_STDOUT_PROBE_H
#define ENGINE_STDOUT_PROBE_H

#include <stdint.h>

#define STDOUT_PROBE_MAGIC 0x54554F53u /* "SOUT" */
enum { STDOUT_PROBE_STARTING = 0, STDOUT_PROBE_READY = 1, STDOUT_PROBE_FAILED = 2 };

struct engine_stdout_probe {
  uint32_t magic;
  uint32_t state;
  uint32_t handle;  /* the sequence's handle: its registry entry with bit 29 */
  uint32_t steps;   /* host: model steps wanted so far */
  uint32_t stepped; /* board: model steps run so far */
  uint32_t pending; /* board: standard-output messages not yet sent */
};

#endif
