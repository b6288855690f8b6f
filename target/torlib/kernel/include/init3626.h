/* VT3626 start-up: the configuration block and the clock variables the library's
 * modules read. */
#ifndef ZPR_INIT3626_H
#define ZPR_INIT3626_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host-visible configuration block at its fixed address; offsets into it. */
#define VT3626_CFG_BASE              0x07FF0000u
#define VT3626_CFG_BOOT_STATE        0x000u
#define VT3626_CFG_STOP_WORD         0x004u
#define VT3626_CFG_GLOBAL_MEM_START  0x078u
#define VT3626_CFG_GLOBAL_MEM_USED   0x07Cu
#define VT3626_CFG_BOARD_VERSION     0x08Cu
#define VT3626_CFG_CPU_CLOCK_KHZ     0x098u
#define VT3626_CFG_BUS_CLOCK_HZ      0x09Cu
#define VT3626_CFG_EXCEPTION_ID      0x244u
#define VT3626_CFG_GLOBAL_HEAP_START 0x278u
#define VT3626_CFG_GLOBAL_HEAP_LIMIT 0x27Cu
#define VT3626_CFG_GLOBAL_HEAP_BREAK 0x280u
#define VT3626_CFG_MSG_RING_OFFSET   0x454u
#define VT3626_CFG_VCM_HEADER        0x458u
#define VT3626_CFG_HOST_RESET_MODE   0x48Cu
#define VT3626_CFG_WATCHDOG_COUNT    0x490u
#define VT3626_CFG_BOARD_CORES       0x4B0u

#define VT3626_STOP_REQUEST          0x69233D28u

/* Boot states written into the block's first word and the board register 0x10000058. */
enum { VT3626_BOOT_REMAPPED = 33, VT3626_BOOT_INT_STACK = 36, VT3626_BOOT_HEAPS = 37,
       VT3626_BOOT_HANDLING = 41, VT3626_BOOT_EXIT = 43, VT3626_BOOT_UNLOADED = 44 };

extern volatile uint8_t *vt3626_cfg_section;

static inline volatile uint32_t *vt3626_cfg_word(uint32_t offset) {
  return (volatile uint32_t *)(vt3626_cfg_section + offset);
}

void vt3626_boot_state_set(uint32_t state);

/* Clocks from the configuration block (processor clock in kHz, bus clock in Hz). */
extern double vt3626_cpu_clck, vt3626_cpu_prd;
extern double vt3626_bus_clck, vt3626_bus_prd;
extern double vt3626_tmra_frq, vt3626_tmra_prd, vt3626_tmrd_frq, vt3626_tmrd_prd;
void vt3626_clocks_init(void);

#ifdef __cplusplus
}
#endif
#endif
