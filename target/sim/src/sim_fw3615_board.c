/* The boot firmware's part of a VT3615 board process: under a launcher the section is
 * filled already and the image start done; a board started alone does both itself, from
 * the description items in ZPR_VT3615 ("key=value,..."). The program's end is the image's
 * own unless the description gives one. */
#include "sim_internal.h"
#include "zpr_fw3615.h"

#include <stdlib.h>
#include <string.h>

extern char _end[];

void sim_firmware_start(void) {
  uint8_t *phys = (uint8_t *)(uintptr_t)ZPR_VT3626_UNCACHED_BASE;
  struct zpr_vt3615_cfg *c = (struct zpr_vt3615_cfg *)(phys + ZPR_VT3615_CFG);
  if (!sim_board.held) {
    struct sim_fw3615_desc d;
    sim_fw3615_desc_init(&d);
    const char *items = getenv("ZPR_VT3615");
    char item[128], why[200];
    for (const char *p = items; p && *p;) {
      size_t n = strcspn(p, ",");
      if (n >= sizeof item) sim_fatal("ZPR_VT3615: an item is too long");
      memcpy(item, p, n);
      item[n] = 0;
      if (sim_fw3615_desc_item(&d, item, why, sizeof why) != 0) {
        sim_log("ZPR_VT3615: %s", why);
        sim_fatal("bad board description");
      }
      p += n + (p[n] == ',');
    }
    sim_fw3615_power_up(phys, &d);
    sim_fw3615_image_start(phys, &d);
  }
  if (c->memptr_program_end == 0) c->memptr_program_end = (uint32_t)(uintptr_t)_end - 1u;
}
