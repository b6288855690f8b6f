/* What every attached-unit module shares: the unit tables, unit indices, the trigger and
 * the messages. The board's numbers, slot codes and DPM words are its roles
 * (vtrxcu_board.h). */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "vtrxcu.h"

/* Holds the tables that the unit modules share and the helpers that work on them. A handle's board
   and channel numbers give one index, which vtrxcu_protocol_at_least uses to find the unit's
   version. Messages, fatal or not, pass through vmsg, which records the slot code before handing
   the text to the board layer. */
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
unsigned vtrxcu_unit_index(const VtRxcuHandle *h) {
  /* Channels count from 1, so board 1 channel 2 gives 1 * 2 + 2 - 1 = 3. The mask wraps larger
     results, which needs VTRXCU_UNITS to be a power of two. */
  return (h->boardNumber * 2u + h->channel->channel - 1u) & (VTRXCU_UNITS - 1u);
}

int vtrxcu_protocol_at_least(const VtRxcuHandle *h, uint16_t major, uint16_t minor) {
  const VtMscInfoSection *s = VtRxcuInfoSecPtr[vtrxcu_unit_index(h)];
  /* Without an info section no version is known, and every requirement counts as unmet. */
  if (!s) return 0;
  const uint16_t mj = s->version[0][0], mn = s->version[0][1];
  return mj > major || (mj == major && mn >= minor);
}

void vtrxcu_barrier(void) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void vtrxcu_trigger(const VtRxcuHandle *h) {
  vtrxcu_dpm_write(h->channel->context, h->channel->channel, VTRXCU_DPM_TRIGGER, 0);
  vtrxcu_barrier();
}

static void vmsg(int kind, int number, uint32_t slot_code, const char *format, va_list ap) {
  char text[160];
  VtRxcuSlotNoInfo = (uint16_t)slot_code;
  /* Longer texts are cut to 159 characters and the terminator. */
  vsnprintf(text, sizeof text, format, ap);
  vtrxcu_board_msg(kind, VTRXCU_MSG_MODULE, number, text);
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
  vmsg(VTRXCU_MSG_ERROR, number, slot_code, format, ap);
  va_end(ap);
  vtrxcu_board_exit(1);
}

void vtrxcu_reset_tables(void) {
  /* Handles and sections are dropped here, not freed. */
  memset(VtRxcuAccessPtrArray, 0, sizeof VtRxcuAccessPtrArray);
  memset(VtRxcuInfoSecPtr, 0, sizeof VtRxcuInfoSecPtr);
  memset(VtRxcuInitFlag, 0, sizeof VtRxcuInitFlag);
  memset(VtRxcuBoardInit, 0, sizeof VtRxcuBoardInit);
  memset(VtRxcuUnitClockFreq, 0, sizeof VtRxcuUnitClockFreq);
  memset(VtRxcu3761IOFPGAVer, 0, sizeof VtRxcu3761IOFPGAVer);
  VtRxcuInit = 0;
  VtRxcuClockFreq = 0.0;
}
