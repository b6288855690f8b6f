/* VT3615 board information: version, memory and clocks from the configuration section. */
#include "wd3615.h"

/* Each getter here copies current values from the configuration section into the caller's
   variables without checking them; every pointer is written unconditionally, so none may be null. */
void vt3615_info_board_version_get(uint32_t *version, uint32_t *revision, uint32_t *subversion) {
  const struct zpr_vt3615_cfg *c = vt3615_cfg_section;
  *version = c->board_version;
  *revision = c->board_revision;
  *subversion = c->board_subversion;
}

/* Only the two sizes come from the section; the memory base is fixed at 0 and the flash base at
   0x18000000. */
void vt3615_info_memory_get(uint32_t *memory_size, uint32_t *memory_base, uint32_t *host_window_base,
                            uint32_t *flash_size, uint32_t *flash_base) {
  const struct zpr_vt3615_cfg *c = vt3615_cfg_section;
  *memory_size = c->mem_size;
  *memory_base = 0;
  *host_window_base = ZPR_VT3615_HOST_WINDOW;
  *flash_size = c->flash_size;
  *flash_base = 0x18000000u;
}

/* Both clocks are passed on as stored, with no unit conversion. */
void vt3615_info_clocks_get(uint32_t *cpu_clock, uint32_t *bus_clock) {
  *cpu_clock = vt3615_cfg_section->cpu_clock;
  *bus_clock = vt3615_cfg_section->bus_clock;
}
