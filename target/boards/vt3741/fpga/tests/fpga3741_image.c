/* A VT3741 image for the FPGA module's host tests, on the stepped clock (every read moves
 * it), over the registry the boot firmware stand-in leaves (with its FPGA module entries);
 * FPGA3741_IMAGE=program: programs the packed bitstream FPGA3741_BITSTREAM (plain size
 * FPGA3741_IMAGE_SIZE) into the flash and the FPGA of slot 5, initialises the module with
 * the id FPGA3741_ID (high:low) and turns autoboot on; FPGA3741_IMAGE=boot: only
 * initialises. Phase 2 done, 99 failed (image_exit: the status the driver ended with); then
 * idles until the host's stop. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fpga3741tp1.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "zpr_sim.h"
#include "zpr_sim_fpga3741.h"

#define SLOT 5u

volatile uint32_t image_phase;
volatile int32_t image_exit = -1;

static void take_exit(int status) {
  if (image_exit < 0) image_exit = status;
}

static int program(uint32_t address) {
  const char *path = getenv("FPGA3741_BITSTREAM"), *size = getenv("FPGA3741_IMAGE_SIZE");
  FILE *f = path ? fopen(path, "rb") : NULL;
  if (!f || !size) return 0;
  static uint8_t packed[1u << 20];
  const size_t n = fread(packed, 1, sizeof packed, f);
  fclose(f);
  static const uint32_t hw_ids[1] = {7};
  const fpga_tp1_program_struct p = {.format_version = 2,
                                     .bitstream = (uint32_t)(uintptr_t)packed,
                                     .bitstream_size = (uint32_t)n,
                                     .image_size = (uint32_t)strtoul(size, NULL, 0),
                                     .hw_ids = (uint32_t)(uintptr_t)hw_ids,
                                     .hw_id_count = 1,
                                     .header_word = FPGA3741_SYNC_WORD,
                                     .flags = FPGA_TP1_FLASH | FPGA_TP1_SRAM | FPGA_TP1_COMPRESS};
  fpga_tp1_program(address, &p);
  if (image_exit >= 0) return 0;
  fpga_tp1_enable_autoboot(address);
  return image_exit < 0;
}

int main(void) {
  vtmem_init();
  msg_init();
  vt3741_exit = take_exit;
  sim_clock_set_read_increment(2000);
  vt3741_init_module_address();
  vcm_module_register(FPGA_TP1_VCM_PARENT, NULL, "IO", 1, 0, 0, 15, 0, 0, 0, 0);
  const uint32_t address = vt3741_slot_module_address(SLOT);
  const char *mode = getenv("FPGA3741_IMAGE"), *id_text = getenv("FPGA3741_ID");
  uint32_t id[2] = {0, 0};
  if (id_text) sscanf(id_text, "%x:%x", &id[1], &id[0]);
  int ok = !(mode && strcmp(mode, "program") == 0) || program(address);
  if (ok) {
    fpga_tp1_init(address, id);
    ok = image_exit < 0;
  }
  image_phase = ok ? 2 : 99;
  while (!sim_stop_requested()) sim_cpu_idle();
  sim_stop_answer();
  return 0;
}
