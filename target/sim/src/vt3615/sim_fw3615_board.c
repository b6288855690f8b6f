/* The boot firmware's part of a VT3615 board process: under a launcher the section is
 * filled already and the image start done; a board started alone does both itself, from
 * the description items in ZPR_VT3615 ("key=value,..."). The program's end is the image's
 * own unless the description gives one. Under a launcher the flash's file and cut come
 * in ZPR_VT3615_FLASH and ZPR_VT3615_FLASH_CUT. */
#include "sim_internal.h"
#include "zpr_fw3615.h"
#include "zpr_sim_flash.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern char _end[];

/* The flash: ZPR_VT3615_FLASH names its file; a named board keeps its own under the
 * runtime directory, an unnamed test board one that ends with it. */
static void flash_start(const struct zpr_vt3615_cfg *c, const struct sim_fw3615_desc *d) {
  if (c->flash_size != SIM_FLASH_SIZE || c->flash_block_size != SIM_FLASH_BLOCK)
    sim_fatal("the VT3615's flash is 16 MiB in blocks of 256 KiB");
  char path[512] = "";
  const char *given = getenv(ZPR_VT3615_FLASH_ENV);
  if (d && d->flash[0]) given = d->flash;
  if (given && *given) {
    snprintf(path, sizeof path, "%s", given);
  } else if (sim_board.named) {
    char dir[400];
    sim_runtime_dir(dir);
    strcat(dir, "/flash");
    mkdir(dir, 0755);
    if (snprintf(path, sizeof path, "%s/%s.img", dir, sim_board.name) >= (int)sizeof path)
      sim_fatal("flash file path too long");
  }
  if (sim_flash_start(path, c->flash_size, c->flash_block_size) != 0) sim_fatal("cannot set up the flash");
  const char *cut = getenv(ZPR_VT3615_FLASH_CUT_ENV);
  if (cut && *cut) sim_flash_cut_at((uint32_t)strtoul(cut, NULL, 0));
  if (d && d->cut) sim_flash_cut_at(d->cut);
  if (*path) {
    char line[600];
    snprintf(line, sizeof line, "%s 0x%08X 0x%08X 0x%08X", path, SIM_FLASH_BASE, c->flash_size, c->flash_block_size);
    sim_directory_note("flash", line);
  }
}

/* The process heap in the segment memory, as on the VT3626. */
void sim_board_heap_region(char **envp, uint32_t *start, uint32_t *end) {
  (void)envp;
  *start = ZPR_VT3626_SEGMENT_MEM + 0x00200000u;
  *end = ZPR_VT3626_SEGMENT_MEM_END;
}

void sim_firmware_start(void) {
  uint8_t *phys = (uint8_t *)(uintptr_t)ZPR_VT3626_UNCACHED_BASE;
  struct zpr_vt3615_cfg *c = (struct zpr_vt3615_cfg *)(phys + ZPR_VT3615_CFG);
  struct sim_fw3615_desc d;
  sim_fw3615_desc_init(&d);
  if (!sim_board.held) {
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
  flash_start(c, sim_board.held ? NULL : &d);
}
