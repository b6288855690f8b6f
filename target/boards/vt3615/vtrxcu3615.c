/* The attached-unit code's board operations on the VT3615 (vtrxcu_board.h): the board
 * numbers of the VT6421 boards on the bus, slot codes, single DPM words of a channel, the
 * VT6421's initialisation once per slot. */
#include <stdio.h>

#include "vtrxcu.h"
#include "zpr_sim.h"

#define SLOT_REGS 0x11000000u
#define ID_REGISTER 0x3Cu

/* The board's own debug word when the board initialisation provides none. */
__attribute__((weak)) uint32_t vt3615_debug;

/* The bus's VT6421 row: the boards in slot order, by their identification registers. */
static int vt6421_row(uint32_t row[VTRXCU_BOARDS]) {
  int n = 0;
  for (uint32_t slot = 0; slot < 16; ++slot)
    if ((sim_reg_read32(SLOT_REGS + 64u * slot + ID_REGISTER) & 0xFFFF0000u) == VT6421_BOARD_ID)
      row[n++] = 0x08000000u | slot << 23;
  return n;
}

int vtrxcu_board_number(uint32_t base) {
  uint32_t row[VTRXCU_BOARDS];
  const int n = vt6421_row(row);
  int found = -1;
  for (int i = 0; i < n; ++i)
    if (row[i] == base) found = i;
  return found;
}

uint32_t vtrxcu_board_base(unsigned board_number) {
  uint32_t row[VTRXCU_BOARDS];
  const int n = vt6421_row(row);
  return board_number < (unsigned)n ? row[board_number] : 0;
}

uint32_t vtrxcu_slot_code(uint32_t base) { return (base & 0x07800000u) >> 19; }

void vtrxcu_dpm_write(uint32_t base, uint32_t channel, uint32_t word, uint16_t value) {
  vt6421_be_p_int_write16(base, channel, 1, &word, &value);
}

uint16_t vtrxcu_dpm_read(uint32_t base, uint32_t channel, uint32_t word) {
  uint16_t v = 0;
  vt6421_be_p_int_read16(base, channel, 1, &word, &v);
  return v;
}

void vtrxcu_board_init(uint32_t base, uint32_t channel) {
  (void)channel;
  const uint32_t slot = (base & 0x07800000u) >> 23;
  if (VtRxcuBoardInit[slot]) return;
  vt6421_init(base);
  VtRxcuBoardInit[slot] = 1;
}
