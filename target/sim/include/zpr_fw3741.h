/* The VT3741's boot firmware as the simulator stands it in: a unit description (clocks,
 * generation, RAM sizes, the program's place, module slots with their type, variant,
 * interrupt map, access class and features) and the configuration section it fills
 * before reset. Plain C over a pointer to the memory object (board address = offset). */
#ifndef ZPR_FW3741_H
#define ZPR_FW3741_H

#include <stddef.h>
#include <stdint.h>

#include "../abi/zpr_vt3741_abi.h"

struct sim_fw3741_slot {
  uint32_t type, variant, map, access, features, cpu, subtype;
};

struct sim_fw3741_desc {
  uint32_t version, revision, sub_version, serial;
  uint32_t bus_clock, cpu_clock;
  uint32_t local_ram_size, global_ram_size, l2_cache_size;
  uint32_t end_of_prog; /* 0: the image's own end (plus 0x2000 unless in flash) */
  uint32_t hostmem_start, sel_flag, host_subint, loader_filler;
  uint32_t iabr, keyword[4]; /* the host's start-up breakpoint request, left before reset */
  /* Boot firmware version word (bits 15-11 major, 10-7 minor); firmware revisions as
   * major << 8 | minor; the system PLD's mode word (1: secured). */
  uint32_t bfw, system_pld, system_pld_mode, host_pld, host_fw;
  struct sim_fw3741_slot slot[ZPR_VT3741_SLOTS];
};

void sim_fw3741_desc_init(struct sim_fw3741_desc *d);
/* One "key = value" item ("keyword = w0 w1 w2 w3" takes four); a slot is "slotN = type variant map access features [cpu subtype]".
 * 0, or -1 with the reason in why. */
int sim_fw3741_desc_item(struct sim_fw3741_desc *d, const char *item, char *why, size_t cap);
/* Every line of a file; 0, or -1 with the reason (and line) in why. */
int sim_fw3741_desc_file(struct sim_fw3741_desc *d, const char *path, char *why, size_t cap);
/* The whole description: overlapping interrupt maps, a map naming line 4 (power down) and
 * more than two access classes are refused. 0, or -1 with the reason. */
int sim_fw3741_desc_check(const struct sim_fw3741_desc *d, char *why, size_t cap);
/* A boot firmware above 1.1 leaves its registry (its own entries with the minimum-revision
 * blocks) and the allocation area behind the section; an older one leaves neither. */
void sim_fw3741_power_up(uint8_t *phys, const struct sim_fw3741_desc *d);
#define SIM_FW3741_BFW_WORD 0x02FF0FC0u
#define SIM_FW3741_FLASH_BASE 0x02000000u
#define SIM_FW3741_FLASH_SIZE 0x01000000u
#define SIM_FW3741_FLASH_BLOCK 0x00040000u
#define ZPR_VT3741_FLASH_ENV "ZPR_VT3741_FLASH"
#define SIM_FW3741_RECORDS 0x03000888u

#endif
