/* The configuration section's pointers, the hardware-generation rule, the base-board
 * entries, and the unit's fatal end and error message. */
#include <stdlib.h>

#include "vt3741.h"
#include "zpr_sim.h"

struct zpr_vt3741_cfg *volatile vt3741_cfg_section = (struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG;
uint16_t *volatile vt3741_IO_cfg_section = ((struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->io_config;
struct zpr_vt3741_bb_entry *volatile vt3741_bb_IO_cfg_section =
    ((struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG)->bb_io_cfg;

void (*vt3741_exit)(int status) = exit;
volatile int vt3741_last_msg_number;

/* The board library's message, when the image links it. */
void msg_error_set(int module, int number, const char *text) __attribute__((weak));

void vt3741_msg_error(int module, int number, const char *text) {
  vt3741_last_msg_number = number;
  sim_log("vt3741: error %d of module %d: %s", number, module, text);
  if (msg_error_set) msg_error_set(module, number, text);
}

int vt3741_is_newer_hw(void) { return zpr_vt3741_is_newer(vt3741_cfg_section->version, vt3741_cfg_section->revision); }

int vt3741_bb_hw_config_section_get(uint16_t type, uint16_t variant, unsigned n, struct zpr_vt3741_bb_entry **out) {
  if (!vt3741_is_newer_hw()) return 6;
  unsigned seen = 0;
  for (unsigned i = 0; i < 4; ++i) {
    struct zpr_vt3741_bb_entry *e = &vt3741_bb_IO_cfg_section[i];
    if (e->type != type || e->variant != variant || ++seen != n) continue;
    *out = e;
    return 0;
  }
  return 7;
}
