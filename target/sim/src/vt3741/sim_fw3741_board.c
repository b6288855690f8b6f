/* The boot firmware's part of a VT3741 board process: under a launcher (-U, -u) the section
 * is filled already; a board started alone takes the description items from ZPR_VT3741
 * ("key=value,...") and fills it before anything of the image runs (the memory set-up asks
 * for the heap's place first). The program's end is the image's own unless given. */
#include "sim_internal.h"
#include "zpr_fw3741.h"
#include "zpr_sim_flash.h"
#include "zpr_sim_usbstick.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

extern char _end[];

static int filled;

static void fill(char **envp) {
  if (filled) return;
  filled = 1;
  if (sim_board.held) {
    /* The launcher's firmware filled it; the program's end is the image's own unless given. */
    struct zpr_vt3741_cfg *c = (struct zpr_vt3741_cfg *)(uintptr_t)(ZPR_VT3626_UNCACHED_BASE + ZPR_VT3741_CFG);
    if (c->end_of_prog == 0) c->end_of_prog = (uint32_t)(uintptr_t)_end + (c->sel_flag == 1 ? 0u : 0x2000u);
    return;
  }
  struct sim_fw3741_desc d;
  sim_fw3741_desc_init(&d);
  const char *items = envp ? sim_env(envp, "ZPR_VT3741") : getenv("ZPR_VT3741");
  char item[160], why[200];
  for (const char *p = items; p && *p;) {
    size_t n = strcspn(p, ",");
    if (n >= sizeof item) sim_fatal("ZPR_VT3741: an item is too long");
    memcpy(item, p, n);
    item[n] = 0;
    if (sim_fw3741_desc_item(&d, item, why, sizeof why) != 0) {
      sim_log("ZPR_VT3741: %s", why);
      sim_fatal("bad unit description");
    }
    p += n + (p[n] == ',');
  }
  if (sim_fw3741_desc_check(&d, why, sizeof why) != 0) {
    sim_log("ZPR_VT3741: %s", why);
    sim_fatal("bad unit description");
  }
  /* The loader's program end covers the image, and the 8 KB the start-up takes off again
   * for an image in RAM. */
  if (d.end_of_prog == 0) d.end_of_prog = (uint32_t)(uintptr_t)_end + (d.sel_flag == 1 ? 0u : 0x2000u);
  sim_fw3741_power_up((uint8_t *)(uintptr_t)ZPR_VT3626_UNCACHED_BASE, &d);
}

/* The process's heap where the start-up will put the C library's heap (the same
 * arithmetic), so that the start-up can hand it over; a layout the start-up will refuse
 * gets a place outside the unit's memory, where it does no harm until the unit halts. */
void sim_board_heap_region(char **envp, uint32_t *start, uint32_t *end) {
  fill(envp);
  const struct zpr_vt3741_cfg *c = (const struct zpr_vt3741_cfg *)(uintptr_t)ZPR_VT3741_CFG;
  uint32_t e = c->end_of_prog & 0xFFFFFFu;
  if (c->sel_flag != 1) e -= 0x2000u;
  uint32_t vt_end = (((e + 16u) & ~15u) + 0xFFFFu) & ~15u;
  uint32_t heap = (vt_end + 16u) & ~15u;
  uint32_t top = (c->local_ram_size - 1u) & ~15u;
  uint32_t heap_end = (top - ZPR_VT3741_STACK_SIZE - 1u) & ~15u;
  if (heap >= (uint32_t)(uintptr_t)_end && heap + 0x00040000u <= heap_end && top < ZPR_VT3741_GLOBAL_RAM) {
    *start = heap;
    *end = heap_end;
  } else {
    *start = 0x02000000u;
    *end = 0x02F00000u;
  }
}

/* The flash array: four interleaved chips; ZPR_VT3741_FLASH names its file, a named unit
 * keeps its own beside its board entry, an unnamed test unit one that ends with it. */
static void flash_start(void) {
  char path[512] = "";
  const char *given = getenv(ZPR_VT3741_FLASH_ENV);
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
  const struct sim_flash_geometry g = {.base = SIM_FW3741_FLASH_BASE,
                                       .size = SIM_FW3741_FLASH_SIZE,
                                       .block = SIM_FW3741_FLASH_BLOCK,
                                       .lanes = 4,
                                       .write_width = 16};
  if (sim_flash_start_geometry(path, &g) != 0) sim_fatal("cannot set up the flash");
  if (*path) {
    char line[600];
    snprintf(line, sizeof line, "%s 0x%08X 0x%08X 0x%08X", path, g.base, g.size, g.block);
    sim_directory_note("flash", line);
  }
}

void sim_firmware_start(void) {
  fill(NULL);
  flash_start();
  if (sim_usbstick_configure(getenv(ZPR_USBSTICK_ENV)) != 0) sim_fatal("bad USB stick description");
}
