/* Register emulator control and the virtual-board state that the rest of the bus reads. */
#include "vtxpb_virtual.h"

#include "vtvcm.h"
#include "zpr_sim.h"

uint32_t xpb_virtual_boards;
uint16_t xpb_virtual_board_init[42];
uint32_t xpb_slot_virtual_board_info[XPB_VIRTUAL_BOARDS_MAX];

int xpb_check_custom_entries(void) { return -1; }

int xpb_emulator_is_available(void) {
  vcm_module_descriptor_struct *board = vcm_module_find(XPB_BOARD_VCM_ID, NULL);
  if (!board) return 0;
  unsigned major = board->version_major, minor = board->version_minor, sub = board->version_sub;
  return (major == 3 && minor == 3 && sub >= 12) || (major == 3 && minor >= 5) || major >= 4;
}

static void control(uint32_t set, uint32_t clear) {
  uint32_t c = sim_reg_read32(XPB_EMULATOR_CONTROL);
  sim_reg_write32(XPB_EMULATOR_CONTROL, (c & ~clear) | set);
}

void xpb_emulator_global_enable(void) { control(XPB_EMULATOR_GLOBAL, 0); }
void xpb_emulator_global_disable(void) { control(0, XPB_EMULATOR_GLOBAL); }
void xpb_emulator_enable_slot(unsigned slot) { control(1u << (slot & 0xFu), 0); }
void xpb_emulator_disable_slot(unsigned slot) { control(0, 1u << (slot & 0xFu)); }
