/* LIN interface board VT6450 (bus board type 27): its processor brought up from flash, the
 * firmware's revision checked and recorded, and the register and dual-port-memory
 * primitives that the LIN layer and the board's LIN driver build on. The board is
 * addressed in fast form (0x08000000 | slot << 23), whose window is the dual-port memory;
 * its registers are in the slot's I/O window. */
#ifndef ZPR_VT6450_H
#define ZPR_VT6450_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT6450_ID 0xED030000u
#define VT6450_VCM_ID 12318
#define VT6450_VCM_PARENT 0x3000
#define VT6450_SCAN_VCM_ID 16414 /* the scan's entry of the board */
#define VT6450_FW_VCM_ID 13060   /* its child with the firmware record */
#define VT6450_MODULE 5

/* I/O window registers. */
#define VT6450_REG_LB_DATA 0x04u
#define VT6450_REG_LB_ADDRESS 0x08u
#define VT6450_REG_CONTROL 0x0Cu
#define VT6450_REG_VERSION 0x3Cu
#define VT6450_REG_BOARD_ID 0x3Eu

/* Control register bits. */
#define VT6450_CTRL_INTSEL 0x07u
#define VT6450_CTRL_RUN 0x08u
#define VT6450_CTRL_NO_RESET_ON_IOERR 0x10u
#define VT6450_CTRL_HOLD_TRANSCEIVER 0x20u
#define VT6450_CTRL_BOOT_DPMEM 0x40u

/* Version register (0x3C) fields. */
#define VT6450_VER_XPBPP_OFF 0x1u
#define VT6450_VER_SUB_SHIFT 1
#define VT6450_VER_SUB_MASK 0xFFu
#define VT6450_VER_PCB_SHIFT 9
#define VT6450_VER_PCB_MASK 0x7Fu

/* Dual-port memory words. */
#define VT6450_DP_VERSION 0x0000u
#define VT6450_DP_BURNCOUNT 0x0001u
#define VT6450_DP_INT_CELL 0x7FFEu
#define VT6450_DP_INT_TRIGGER 0x7FFFu
#define VT6450_DP_WORDS 0x8000u
#define VT6450_DP_HANDSHAKE 0x8000u
#define VT6450_HANDSHAKE_VALUE 0xAAAAu

#define VT6450_QUARTZ_PCB1 14318180u
#define VT6450_QUARTZ 15000000u
#define VT6450_MIN_VERSION 0x0AFFu /* masked with 0xFFF8, the version must be above it */
#define VT6450_FW_RECORD_TAG 0x0106000Fu

extern uint32_t *vt6450_pp[16]; /* per slot: the UART quartz frequency in Hz */

void vt6450_init(uint32_t base);
uint32_t vt6450_firmware_version_read(uint32_t base);
uint32_t vt6450_firmware_version_get(uint32_t base);
void vt6450_firmware_version_reset(uint32_t base);
uint32_t vt6450_firmware_burncount_get(uint32_t base);
void vt6450_vcm_firmware_register(uint32_t base, uint32_t version, uint32_t burn_count);

void vt6450_intsel_set(uint32_t base, uint32_t line);
void vt6450_run(uint32_t base);
void vt6450_reset(uint32_t base);
void vt6450_reset_on_ioerr_enable(uint32_t base);
void vt6450_reset_on_ioerr_disable(uint32_t base);
void vt6450_hold_transceiver_on_reset_enable(uint32_t base);
void vt6450_hold_transceiver_on_reset_disable(uint32_t base);
void vt6450_boot_from_dpmem(uint32_t base);
void vt6450_boot_from_flash(uint32_t base);
void vt6450_xpbplusplus_enable(uint32_t base);
void vt6450_xpbplusplus_disable(uint32_t base);
uint32_t vt6450_boardid_get(uint32_t base);
uint32_t vt6450_pcbversion_get(uint32_t base);
uint32_t vt6450_subversion_get(uint32_t base);

void vt6450_dpmem_write(uint32_t base, uint32_t index, uint32_t value);
uint32_t vt6450_dpmem_read(uint32_t base, uint32_t index);
void vt6450_mcom_write(uint32_t base, uint32_t area, uint32_t index, uint32_t value);
uint32_t vt6450_mcom_read(uint32_t base, uint32_t area, uint32_t index);
void vt6450_dpmem_interrupt_trigger(uint32_t base, uint32_t value);
void vt6450_dpmem_interrupt_clear(uint32_t base);
void vt6450_xpb_bus_write(uint32_t base, uint32_t address, uint32_t value);
uint32_t vt6450_xpb_bus_read(uint32_t base, uint32_t address);

uint32_t vt6450_uart_quartz_frequency_get(uint32_t base);
/* 0 when a multiplier/divider pair was found (achieved, multiplier, divider written),
 * 1 otherwise (achieved untouched). */
int vt6450_pll_calc(uint32_t base, float target, float *achieved, uint8_t *multiplier, uint8_t *divider);

#ifdef __cplusplus
}
#endif
#endif
