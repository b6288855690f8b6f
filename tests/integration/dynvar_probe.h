/* What the dynamic-variable board image publishes through the simulator's anchor. */
#ifndef DYNVAR_PROBE_H
#define DYNVAR_PROBE_H

#include <stdint.h>

#define DVPROBE_MAGIC 0x52415644u /* "DVAR" */
enum { DVPROBE_STARTING = 0, DVPROBE_READY = 1, DVPROBE_FAILED = 2 };

struct dynvar_probe {
  uint32_t magic;
  uint32_t state;
  uint32_t list_address;  /* of vtzpr_global_dynamic_variables_array (a pointer) */
  uint32_t count_address; /* of vtzpr_global_dynamic_variables_array_counter */
  uint32_t request;       /* host: bump to have the values read through Python */
  uint32_t reply;         /* board: the request answered */
  double values[2];       /* speed.Value and gain.Value as the sequence reads them */
};

#endif
