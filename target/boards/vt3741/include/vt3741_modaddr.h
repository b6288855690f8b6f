/* VT3741 piggy-back modules: module addresses by slot and access class, the address tables
 * per module kind, the dual-port memory callbacks drivers hand to the sub-interrupt and
 * master/slave layers (the module address is their context), the module's interrupt lines
 * from the I/O configuration and its ordinal for messages. */
#ifndef ZPR_VT3741_MODADDR_H
#define ZPR_VT3741_MODADDR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3741_MODULE_ADDRESS(window, slot) ((uint32_t)(window)*0x8000000u + (uint32_t)(slot)*0x200000u + 0x6000006u)
#define VT3741_MODULE_SLOT(address) (((uint32_t)(address) >> 21) & 0xFu)

/* Entry n: the (n+1)-th module of the kind in slot order; entries past the last hold n. */
extern uint32_t adc_tp1_address_table[16], adc_tp3_address_table[16], adc_tp4_address_table[16];
extern uint32_t can_tp1_address_table[16];
extern uint32_t dac_tp1_address_table[16], dac_tp3_address_table[16];
extern uint32_t dio_tp1_address_table[16], dio_tp3_address_table[16];
extern uint32_t ecu_tp1_address_table[16], ip_tp1_address_table[16], fpga_tp1_address_table[16];

/* Builds the tables and points data BATs 2 and 3 at the two windows. Module access classes
 * needing more than two windows are refused: a message and the exit with status 1. */
void vt3741_init_module_address(void);
/* The address of the module in a slot (0 to 15) as the tables hold it. */
uint32_t vt3741_slot_module_address(unsigned slot);
void vt3741_set_dat2(uint32_t address);
void vt3741_set_dat3(uint32_t address);

/* 16-bit word at module + 4 x index + 8 x bank (block: 8 x k for word k). The forms are
 * those of the sub-interrupt callbacks, the module address passed as the pointer. */
void vt3741_dpm_write_fcn(void *module, uint32_t index, uint32_t bank, uint32_t value);
uint32_t vt3741_dpm_read_fcn(void *module, uint32_t index, uint32_t bank);
void vt3741_dpm_block_read_fcn(void *module, uint32_t index, uint32_t count, uint16_t *dest, uint32_t unused);
void vt3741_dpm_block_write_fcn(void *module, uint32_t index, uint32_t count, const uint16_t *src);

/* 0 and the first (n-th, from 1) interrupt line of the module's slot, or 5 (line 0 for the
 * first form, untouched for the n-th). */
int vt3741_get_hw_interrupt(uint32_t module_address, uint16_t type, uint16_t variant, uint16_t *line);
int vt3741_get_hw_interrupt_by_index(uint32_t module_address, unsigned n, uint16_t *line);
int vt3741_get_hw_interrupt_count(uint32_t module_address, uint16_t *count);
/* 1 + the modules of this type (low byte) and variant in the slots below slots. */
uint16_t vt3741_get_current_module_number(uint16_t type, uint16_t variant, unsigned slots);
/* Re-tags the module's first line's descriptor with a class value: 0, 5 no line, 7 no match. */
int vt3741_virtual_class_set(uint32_t module_address, uint16_t class_value, uint16_t variant);

#ifdef __cplusplus
}
#endif
#endif
