/* What every attached-unit module shares: the unit tables, the board numbers of the VT6421
 * boards on the bus, slot codes, single DPM words of a channel and the messages. */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vt3615.h"
#include "vt6421.h"
#include "vt6421_svc.h"
#include "vtrxcu.h"
#include "zpr_sim.h"

#define SUBMODULE 5
#define SLOT_REGS 0x11000000u
#define ID_REGISTER 0x3Cu

VtRxcuHandle *VtRxcuAccessPtrArray[VTRXCU_UNITS];
VtMscInfoSection *VtRxcuInfoSecPtr[VTRXCU_UNITS];
uint8_t VtRxcuInitFlag[VTRXCU_UNITS];
uint8_t VtRxcuBoardInit[VTRXCU_BOARDS];
uint16_t VtRxcuInit;
uint16_t VtRxcuSlotNoInfo;
const uint16_t VtRxcuMstInfoSec[] = {0xFFFF};
double VtRxcuClockFreq;
double VtRxcuUnitClockFreq[VTRXCU_UNITS];
uint16_t VtRxcu3761IOFPGAVer[VTRXCU_UNITS];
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

unsigned vtrxcu_unit_index(const VtRxcuHandle *h) {
  return (h->boardNumber * 2u + h->channel->channel - 1u) & (VTRXCU_UNITS - 1u);
}

int vtrxcu_protocol_at_least(const VtRxcuHandle *h, uint16_t major, uint16_t minor) {
  const VtMscInfoSection *s = VtRxcuInfoSecPtr[vtrxcu_unit_index(h)];
  if (!s) return 0;
  const uint16_t mj = s->version[0][0], mn = s->version[0][1];
  return mj > major || (mj == major && mn >= minor);
}

void vtrxcu_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void vtrxcu_dpm_write(uint32_t base, uint32_t channel, uint32_t word, uint16_t value) {
  vt6421_be_p_int_write16(base, channel, 1, &word, &value);
}

uint16_t vtrxcu_dpm_read(uint32_t base, uint32_t channel, uint32_t word) {
  uint16_t v = 0;
  vt6421_be_p_int_read16(base, channel, 1, &word, &v);
  return v;
}

void vtrxcu_trigger(const VtRxcuHandle *h) {
  vtrxcu_dpm_write(h->channel->context, h->channel->channel, VTRXCU_DPM_TRIGGER, 0);
  vtrxcu_barrier();
}

static void vmsg(int kind, int number, uint32_t slot_code, const char *format, va_list ap) {
  char text[160];
  VtRxcuSlotNoInfo = (uint16_t)slot_code;
  vsnprintf(text, sizeof text, format, ap);
  vt6421_svc_msg(kind, SUBMODULE, number, "%s", text);
}

void vtrxcu_msg(int kind, int number, uint32_t slot_code, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vmsg(kind, number, slot_code, format, ap);
  va_end(ap);
}

void vtrxcu_fatal(int number, uint32_t slot_code, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vmsg(VT6421_MSG_ERROR, number, slot_code, format, ap);
  va_end(ap);
  vt6421_svc_exit(1);
}

void vtrxcu_reset_tables(void) {
  memset(VtRxcuAccessPtrArray, 0, sizeof VtRxcuAccessPtrArray);
  memset(VtRxcuInfoSecPtr, 0, sizeof VtRxcuInfoSecPtr);
  memset(VtRxcuInitFlag, 0, sizeof VtRxcuInitFlag);
  memset(VtRxcuBoardInit, 0, sizeof VtRxcuBoardInit);
  memset(VtRxcuUnitClockFreq, 0, sizeof VtRxcuUnitClockFreq);
  memset(VtRxcu3761IOFPGAVer, 0, sizeof VtRxcu3761IOFPGAVer);
  VtRxcuInit = 0;
  VtRxcuClockFreq = 0.0;
}
