/* What the engine-server board image publishes through the simulator's anchor. */
#ifndef ENGINE_SERVER_PROBE_H
#define ENGINE_SERVER_PROBE_H

#include <stdint.h>

#define ESPROBE_MAGIC 0x53525645u /* "EVRS" */
enum { ESPROBE_STARTING = 0, ESPROBE_READY = 1 };

struct engine_server_probe {
  uint32_t magic;
  uint32_t state;
  uint32_t fail_file_buffers; /* host: non-zero makes every file buffer allocation fail */
  uint32_t passes;            /* background passes so far */
};

#endif
