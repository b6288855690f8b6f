/* The attached units behind an ECU interface module: the check of the module address the
 * common code is given, and the slave application's error codes as messages. A unit is
 * named by its module's number among the ECU interface modules (VtRxcuSlotNoInfo is the
 * common code's). */
#include <stddef.h>

#include "ecu3741.h"
#include "vt3741.h"
#include "vt3741_modaddr.h"
#include "vtmsg.h"
#include "zpr_vt3741_abi.h"

#define UNKNOWN_NUMBER 30989
#define GENERAL_TEXT "M%d The Rendix slave application generates an error"
#define UNKNOWN_TEXT "M%d MSC: unknown error code: 0x%lx"

struct known_code {
  uint16_t code;
  const char *text;
};
struct code_range {
  uint16_t first, last;
};
#include "vtrxcu3741_codes.inc"

static uint16_t module_number(unsigned slot) {
  const uint16_t variant = vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + (slot & 15u)];
  return vt3741_get_current_module_number(ECU_TP1_MODULE_TYPE, variant, slot & 15u);
}

void vtrxcu_board_init(uint32_t address) {
  const unsigned slot = VT3741_MODULE_SLOT(address);
  int fitted = 0;
  for (unsigned k = 0; k < 16 && !fitted; ++k) fitted = ecu_tp1_address_table[k] == address;
  VtRxcuSlotNoInfo = module_number(slot);
  if (!(address & (1u << 25 | 1u << 26)) || !fitted) {
    msg_error_printf(ECU_TP1_MSG_MODULE, 30721, "M%d Init: no %d. ECU TP1 module available", VtRxcuSlotNoInfo,
                     (int)address + 1);
    vt3741_exit(1);
    return;
  }
  if (vt3741_IO_cfg_section[ZPR_VT3741_IO_TYPE + slot] != ECU_TP1_MODULE_TYPE ||
      vt3741_IO_cfg_section[ZPR_VT3741_IO_VARIANT + slot] != 1) {
    msg_error_printf(ECU_TP1_MSG_MODULE, 30722, "M%d Init: no such module at position %d", VtRxcuSlotNoInfo, (int)slot);
    vt3741_exit(1);
  }
}

const char *vtrxcu_slave_error_text(uint16_t code, int *number) {
  if (number) *number = code;
  for (size_t k = 0; k < sizeof known / sizeof known[0]; ++k)
    if (known[k].code == code) return known[k].text;
  for (size_t k = 0; k < sizeof general / sizeof general[0]; ++k)
    if (code >= general[k].first && code <= general[k].last) return GENERAL_TEXT;
  if (number) *number = UNKNOWN_NUMBER;
  return UNKNOWN_TEXT;
}

void vtrxcu_slave_error(const vtrxcu3741_unit *unit, uint16_t code) {
  int number = 0;
  const char *text = vtrxcu_slave_error_text(code, &number);
  VtRxcuSlotNoInfo = module_number(unit ? unit->slot : 0);
  msg_error_printf(ECU_TP1_MSG_MODULE, number, text, VtRxcuSlotNoInfo, (unsigned long)code);
}
