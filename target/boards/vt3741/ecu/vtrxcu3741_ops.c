/* The attached-unit code's board operations on the VT3741 (vtrxcu_board.h): units by their
 * ECU interface module, its number in messages, the unit's words on the module's, the
 * connection look, messages and exit. */
#include <stdlib.h>

#include "vtmsg.h"
#include "vtrxcu.h"
#include "zpr_sim.h"
#include "zpr_vt3741_abi.h"

/* A unit word at the module's word index twice its address: the module's words are 32-bit
 * apart, the unit's 16-bit ones are at byte offsets. */
static void *module_of(uint32_t address) { return (void *)(uintptr_t)address; }

static int is_module(uint32_t address) { return (address & (1u << 25 | 1u << 26)) != 0; }

int vtrxcu_board_number(uint32_t address) {
  if (!is_module(address)) return -1;
  int found = -1;
  for (int k = 0; k < 16; ++k)
    if (ecu_tp1_address_table[k] == address) found = k;
  return found;
}

uint32_t vtrxcu_board_base(unsigned board_number) {
  if (board_number >= 16) return 0;
  const uint32_t a = ecu_tp1_address_table[board_number];
  return is_module(a) ? a : 0;
}

uint32_t vtrxcu_slot_code(uint32_t address) {
  const unsigned slot = VT3741_MODULE_SLOT(address);
  const uint16_t variant = vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot];
  return vt3741_get_current_module_number(ECU_TP1_MODULE_TYPE, variant, slot);
}

void vtrxcu_dpm_write(uint32_t address, uint32_t channel, uint32_t word, uint16_t value) {
  (void)channel;
  vt3741_dpm_write_fcn(module_of(address), 2u * word, 0, value);
}

uint16_t vtrxcu_dpm_read(uint32_t address, uint32_t channel, uint32_t word) {
  (void)channel;
  return (uint16_t)vt3741_dpm_read_fcn(module_of(address), 2u * word, 0);
}

void vtrxcu3741_msc_write(uint32_t module, uint32_t channel, uint32_t count, const uint32_t *address,
                          const uint16_t *value) {
  for (uint32_t k = 0; k < count; ++k) vtrxcu_dpm_write(module, channel, address[k], value[k]);
}

void vtrxcu3741_msc_read(uint32_t module, uint32_t channel, uint32_t count, const uint32_t *address, uint16_t *dest) {
  for (uint32_t k = 0; k < count; ++k) dest[k] = vtrxcu_dpm_read(module, channel, address[k]);
}

#define CONNECTION_LOOKS 7

int vtrxcu3741_connected(uint32_t module) {
  for (int k = 0; k < CONNECTION_LOOKS; ++k)
    if (ecu_tp1_check_connection(module)) return 1;
  return 0;
}

void vtrxcu3741_msg(int kind, int module, int number, const char *text) {
  if (kind == VTRXCU_MSG_ERROR) msg_error_printf(module, number, "%s", text);
  else if (kind == VTRXCU_MSG_WARNING) msg_warning_printf(module, number, "%s", text);
  else msg_info_printf(module, number, "%s", text);
}

void vtrxcu3741_exit(int code) {
  vt3741_exit(code);
  exit(code);
}

uint32_t vtrxcu3741_interrupts_off(void) {
  const uint32_t before = vt3741_get_interrupt_status();
  sim_irq_disable();
  return before;
}
