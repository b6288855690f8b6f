/* A VT3741 image that burns itself into slot 0 of the flash file ZPR_VT3741_FLASH names, or
 * loads what is there, by its mode:
 *   burn [n]     the image as the start-up laid it out (local memory up to the program's
 *                end), a pattern inside it, 8190 bytes of slave firmware, name and date;
 *                with n, the n-th chip operation from the burn's start ends the process
 *   load <file>  the image loaded into a buffer of the image's size, written to the file;
 *                checks the pattern, the slave firmware at the top of host memory and the
 *                name against what the burn put there
 * Prints "burn: <error> head <address> program <bytes> after <n> operations" or
 * "load: <result> <error>" and then one line per check; exits 0 when it ran its mode. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vt3741.h"
#include "vtflash.h"
#include "vtflash_appl.h"
#include "zpr_sim.h"
#include "zpr_sim_flash.h"

#define SLAVE_BYTES 8190u
#define NAME "vtappl3741 image"
#define DATE "2026-12-25 04:20"

static uint8_t pattern[40000] = {1};
static uint8_t slave[SLAVE_BYTES + 2];

static void fill(void) {
  for (uint32_t i = 0; i < sizeof pattern; ++i) pattern[i] = (uint8_t)(i * 31u + 7u);
  for (uint32_t i = 0; i < SLAVE_BYTES; ++i) slave[i] = (uint8_t)(i ^ (i >> 8));
}

static int burn(vtflash_handle_type *h, uint32_t cut) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  fill();
  c->slvfw_start = (uint32_t)(uintptr_t)slave, c->slvfw_size = SLAVE_BYTES;
  memset(c->ppc_appl, 0, sizeof c->ppc_appl);
  strcpy(c->ppc_appl, NAME);
  memcpy(c->appl_date, DATE, sizeof c->appl_date);
  sim_flash_reset_knobs();
  sim_flash_timing(20000, 2000, 1000);
  if (cut) sim_flash_cut_at(cut);
  vtflash_application_burn(h, 0);
  const uint32_t bytes = ((c->end_of_prog & 0xFFFFFFu) & ~3u) + 4u - ZPR_VT3741_LOCAL_BASE;
  printf("burn: %u head %#x program %u after %u operations\n", c->vtflash_error_state, h->appl[0].appl, bytes,
         sim_flash_operations());
  return 0;
}

static int load(vtflash_handle_type *h, const char *file) {
  struct zpr_vt3741_cfg *c = vt3741_cfg_section;
  fill();
  const uint32_t pattern_at = (uint32_t)(uintptr_t)pattern - ZPR_VT3741_LOCAL_BASE;
  const uint32_t bytes = ((c->end_of_prog & 0xFFFFFFu) & ~3u) + 4u - ZPR_VT3741_LOCAL_BASE;
  uint8_t *target = malloc(bytes);
  if (!target) return 1;
  memset(c->ppc_appl, 0, sizeof c->ppc_appl);
  const int rc = vtflash_application_load(h, 0, target, bytes);
  printf("load: %d %u\n", rc, c->vtflash_error_state);
  if (rc == 0) {
    printf("pattern: %s\n", memcmp(target + pattern_at, pattern, sizeof pattern) == 0 ? "same" : "differs");
    printf("slave: %u at %#x %s\n", c->slvfw_size, c->slvfw_start,
           memcmp(sim_board_to_ptr(c->slvfw_start), slave, SLAVE_BYTES) == 0 ? "same" : "differs");
    printf("name: %s, boot flag %u\n", c->ppc_appl, c->slv_boot_flag);
    FILE *f = fopen(file, "wb");
    if (!f || fwrite(target, 1, bytes, f) != bytes || fclose(f) != 0) return 1;
  }
  free(target);
  return 0;
}

int main(int argc, char **argv) {
  const char *mode = argc > 1 ? argv[1] : "";
  /* Each read of the clock moves it by 1 us, so that the flash's polls see time pass. */
  sim_clock_set_read_increment(sim_tsc_hz() / 1000000u);
  vt3741_cfg_section->sel_flag = 2;
  vtflash_handle_type *h = &vt3741_flash_handle;
  vtflash_init(h);
  if (vt3741_cfg_section->vtflash_error_state) {
    printf("scan: %u\n", vt3741_cfg_section->vtflash_error_state);
    return 1;
  }
  int rc = 1;
  if (strcmp(mode, "burn") == 0) rc = burn(h, argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 0) : 0u);
  else if (strcmp(mode, "load") == 0 && argc > 2) rc = load(h, argv[2]);
  fflush(stdout);
  return rc;
}
