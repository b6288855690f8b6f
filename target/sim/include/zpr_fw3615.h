/* The VT3615's boot firmware as the simulator stands it in: what the board description
 * gives (clocks, memory, flash geometry, versions, serial number, temperature words), the
 * configuration section it fills at power-up, and what it does at each image start (the
 * erasable area cleared, its registry entry, boot state 10). Used by the launcher, which
 * keeps the board's memory across image starts, and by a board process started alone. */
#ifndef ZPR_FW3615_H
#define ZPR_FW3615_H

#include <stddef.h>
#include <stdint.h>

#include "../abi/zpr_vt3615_abi.h"

struct sim_fw3615_desc {
  uint32_t bus_clock, cpu_clock, mem_size, cache_size, cache_init_code;
  uint32_t flash_size, flash_block_size;
  uint32_t board_version, board_revision, board_subversion, serial;
  uint32_t firmware_version; /* version word of registry entry 4096 */
  uint32_t overtemp_level, temp_sensor_comp, temp_corr_offs;
  uint32_t program_end;   /* 0: the image's own end, filled in by the board */
  uint32_t hostmem_start; /* in the host window */
  uint32_t hostmem_size;
  uint32_t appl_location;
  uint32_t restarts; /* image restarts after a watchdog reset */
  uint32_t hold;     /* the launcher waits for the host's start request before the image */
  uint32_t cut;      /* "cut = n": the flash's n-th chip operation ends the image (0: none) */
  char flash[256];   /* "flash = <file>": the flash's file ("": the board's own) */
};

/* The flash file of the board process, and the chip operation that cuts its power. */
#define ZPR_VT3615_FLASH_ENV "ZPR_VT3615_FLASH"
#define ZPR_VT3615_FLASH_CUT_ENV "ZPR_VT3615_FLASH_CUT"

/* The firmware's registry entry and its records at the start of host memory. */
#define SIM_FW3615_ENTRY_ID 4096
#define SIM_FW3615_RECORDS 0x1000u

void sim_fw3615_desc_init(struct sim_fw3615_desc *d);
/* One "key = value" item (a '#' starts a comment); 0, or -1 with the reason in why. */
int sim_fw3615_desc_item(struct sim_fw3615_desc *d, const char *item, char *why, size_t cap);
/* Every line of a file; 0, or -1 with the reason (and line) in why. */
int sim_fw3615_desc_file(struct sim_fw3615_desc *d, const char *path, char *why, size_t cap);

/* phys is the board's memory object from offset 0 (board address = offset). */
void sim_fw3615_power_up(uint8_t *phys, const struct sim_fw3615_desc *d);
void sim_fw3615_image_start(uint8_t *phys, const struct sim_fw3615_desc *d);
/* No image running: the firmware's boot state. */
void sim_fw3615_idle(uint8_t *phys);

#endif
