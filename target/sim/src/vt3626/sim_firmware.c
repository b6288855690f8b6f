/* The board firmware's part of a start: what it leaves in the configuration block and in
 * global memory before the image runs (clocks, board identity, the global-memory words,
 * and the version registry with its own entry and the boot firmware's). */
#define _GNU_SOURCE
#include "sim_internal.h"
#include "zpr_base.h"
#include "zpr_sim_board.h"

#include <string.h>
#include <unistd.h>

/* Registry layout as the firmware writes it (byte offsets; links are offsets from the
 * configuration block, taken modulo 2^32). */
#define REG_HEADER 0x458u
#define ENTRY_SIZE 88u
#define E_ID 0x00u
#define E_STATUS 0x04u
#define E_VERSION 0x08u
#define E_NEXT_SIBLING 0x18u
#define E_CHAIN_NEXT 0x20u
#define E_DATA_OFFSET 0x28u
#define E_DATA_SIZE 0x2Cu
#define E_KIND 0x30u
#define E_NAME 0x38u

static void put32(uint32_t addr, uint32_t value) { *(volatile uint32_t *)(uintptr_t)addr = value; }

static uint32_t cfg_offset(uint32_t addr) { return addr - ZPR_VT3626_CFG_BLOCK; }

static void entry(uint32_t at, int32_t id, uint32_t version, uint32_t kind, const char *name, uint32_t data,
                  uint32_t data_size) {
  memset((void *)(uintptr_t)at, 0, ENTRY_SIZE);
  put32(at + E_ID, (uint32_t)id);
  put32(at + E_STATUS, 1);
  put32(at + E_VERSION, version);
  put32(at + E_KIND, kind);
  if (data) {
    put32(at + E_DATA_OFFSET, cfg_offset(data));
    put32(at + E_DATA_SIZE, data_size);
  }
  strncpy((char *)(uintptr_t)(at + E_NAME), name, 31);
}

/* The loaded application's path as a loader writes it: the image's file with the
 * board's four-character extension (the processor's application name is the file name
 * without it). */
#define APPLICATION_EXTENSION ".x86"
static void application_path(void) {
  char path[256];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n < 0) n = 0;
  path[n] = 0;
  const size_t ext = sizeof APPLICATION_EXTENSION; /* with its terminator */
  size_t len = (size_t)n < 256 - ext ? (size_t)n : 256 - ext;
  char *to = (char *)(uintptr_t)(ZPR_VT3626_CFG_BLOCK + SIM_CFG_APPLICATION_PATH);
  memcpy(to, path, len);
  memcpy(to + len, APPLICATION_EXTENSION, ext);
}

/* The background heap takes the segment memory above the base module's small segments
 * (interrupt stack, service-table heap). */
void sim_board_heap_region(char **envp, uint32_t *start, uint32_t *end) {
  (void)envp;
  *start = ZPR_VT3626_SEGMENT_MEM + 0x00200000u;
  *end = ZPR_VT3626_SEGMENT_MEM_END;
}

void sim_firmware_start(void) {
  (void)sim_core_id(); /* read ZPR_CORE now, not first in a signal handler */
  *sim_cfg_word(SIM_CFG_SERIAL_NUMBER) = SIM_FW_SERIAL_NUMBER;
  *sim_cfg_word(SIM_CFG_BOARD_VERSION) = SIM_FW_BOARD_VERSION;
  *sim_cfg_word(SIM_CFG_BOARD_VERSION + 4) = 0;
  *sim_cfg_word(SIM_CFG_BOARD_VERSION + 8) = 0;
  *sim_cfg_word(SIM_CFG_CPU_CLOCK_KHZ) = (uint32_t)(sim_tsc_hz() / 1000u);
  *sim_cfg_word(SIM_CFG_BUS_CLOCK_HZ) = SIM_FW_BUS_CLOCK_HZ;
  *sim_cfg_word(SIM_CFG_CONFIG_VERSION) = SIM_FW_CONFIG_VERSION;
  *sim_cfg_word(SIM_CFG_MAX_TEMPERATURE) = SIM_FW_MAX_TEMPERATURE;
  *sim_cfg_word(SIM_CFG_APPLICATION_LOCATION) = 2; /* RAM */
  *sim_cfg_word(SIM_CFG_FIRMWARE_INFO) = SIM_FW_FIRMWARE_INFO;
  *sim_cfg_word(SIM_CFG_MP_CORES) = 1;
  *sim_cfg_word(SIM_CFG_BOARD_CORES) = 4;
  application_path();

  /* The firmware's records take the first page of global memory; the image's global
   * heap starts behind them. */
  const uint32_t base = ZPR_VT3626_GLOBAL_MEM;
  const uint32_t vcm = base, vcm_data = base + ENTRY_SIZE;
  const uint32_t boot = base + 0x60u, boot_data = boot + ENTRY_SIZE;
  memset((void *)(uintptr_t)base, 0, SIM_FW_GLOBAL_USED);
  entry(vcm, 1001, 0x0107000Fu, 1, "Version Control Module", vcm_data, 4);
  entry(boot, 4160, SIM_FW_VERSION_WORD, 0, "VT3626 Boot Firmware", boot_data, 20);
  put32(boot_data + 0, 1);
  put32(boot_data + 8, SIM_FW_FIRMWARE_INFO);
  put32(vcm + E_NEXT_SIBLING, cfg_offset(boot));
  put32(vcm + E_CHAIN_NEXT, cfg_offset(boot));
  put32(vcm_data, 2); /* the firmware's two registrations */

  uint32_t h = ZPR_VT3626_CFG_BLOCK + REG_HEADER;
  put32(h + 0x00, 0x0107000Fu);
  put32(h + 0x04, 0);
  put32(h + 0x08, 2);
  put32(h + 0x0C, 32);
  put32(h + 0x14, cfg_offset(vcm));
  __atomic_thread_fence(__ATOMIC_RELEASE);
  put32(h + 0x10, 0xA56BDCE7u);

  *sim_cfg_word(SIM_CFG_GLOBAL_MEM_START) = base;
  *sim_cfg_word(SIM_CFG_GLOBAL_MEM_USED) = SIM_FW_GLOBAL_USED;
  *sim_cfg_word(SIM_CFG_GLOBAL_HEAP_LIMIT) = ZPR_VT3626_GLOBAL_MEM_END;
  sim_firmware_configure();
}
