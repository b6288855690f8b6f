/* Messages of the attached units' codes: channel result codes (fatal) and the boot
 * firmware's burn codes, each with the unit's tag first. The slave firmware's codes are
 * the board's own table (vtrxcu_slave_error). */
#include <stddef.h>
#include <stdio.h>

#include "vtrxcu.h"

/* Turns numeric result codes into error messages, with the slot code of the unit's board looked up
   from the board number. Channel codes end the application through vtrxcu_fatal, while boot
   firmware codes are only reported and control goes back to the caller. */
#define UNKNOWN_NUMBER 30989
#define UNKNOWN_TEXT VTRXCU_TAG " MSC: unknown error code: 0x%lx"

/* Indexed directly by the channel code, so the order is fixed; entry 0 is null and the lower bound
   of the range test below keeps it from being used. */
static const char *const channel_texts[] = {
    NULL,
    VTRXCU_TAG " MSC: memory allocation error",
    VTRXCU_TAG " MSC: timeout during master slave communication",
    VTRXCU_TAG " MSC: illegal version type specified",
    VTRXCU_TAG " MSC: dual port memory allocation error",
    VTRXCU_TAG " MSC: command buffer overflow",
    VTRXCU_TAG " MSC: error buffer overflow",
    VTRXCU_TAG " MSC: access to semaphore failed",
    VTRXCU_TAG " MSC: error during access to semaphore",
    VTRXCU_TAG " MSC: no free parameter set found",
    VTRXCU_TAG " MSC: parameter set overrun error",
    VTRXCU_TAG " MSC: not enough space in master to slave communication FIFO",
    VTRXCU_TAG " MSC: master to slave communication FIFO overflow",
    VTRXCU_TAG " MSC: not enough data in slave to master communication FIFO",
};

void vtrxcu_msc_communication_error(uint16_t board_number, uint16_t code) {
  const uint32_t slot = vtrxcu_slot_code(vtrxcu_board_base(board_number));
  /* Code 1 gives number 30976 and code 13 gives 30988, just below UNKNOWN_NUMBER. There is no
     return after the call: it relies on vtrxcu_fatal not coming back. */
  if (code >= 1 && code <= 13) vtrxcu_fatal(30975 + code, slot, channel_texts[code], (unsigned long)slot);
  vtrxcu_fatal(UNKNOWN_NUMBER, slot, UNKNOWN_TEXT, (unsigned long)slot, (unsigned long)code);
}

void vtrxcu_bfw_error_code(uint16_t board_number, int16_t code) {
  /* The row index is the code. Numbers are stored because they do not follow from it: codes 2 and
     3 share 30770, and code 7 has 30775 while code 8 has 30773. */
  static const struct {
    int number;
    const char *text;
  } rows[] = {
      {30768, VTRXCU_TAG " board: no response from Rendix system during flash programming"},
      {30769, VTRXCU_TAG " board: ELF file not aligned to memory of Rendix system"},
      {30770, VTRXCU_TAG " board: unable to initialize Rendix systems internal flash memory"},
      {30770, VTRXCU_TAG " board: unable to initialize Rendix systems internal flash memory"},
      {30771, VTRXCU_TAG " board: error during erasing of flash memory"},
      {30772, VTRXCU_TAG " board: error during writing to flash memory"},
      {30772, VTRXCU_TAG " board: error during writing to flash memory"},
      {30775, VTRXCU_TAG " board: Invalid protocol version of burn application for flash programming"},
      {30773, VTRXCU_TAG " board: CRC check failed for flash application"},
      {30774, VTRXCU_TAG " board: CRC check failed for flash bootfirmware"},
  };
  const uint32_t slot = vtrxcu_slot_code(vtrxcu_board_base(board_number));
  if (code >= 0 && code <= 9) {
    vtrxcu_msg(VTRXCU_MSG_ERROR, rows[code].number, slot, rows[code].text, (unsigned long)slot);
    return;
  }
  char text[48];
  /* The casts extend the sign, so -1 prints as 0xffffffff. */
  snprintf(text, sizeof text, "Unknown error code: 0x%lx", (unsigned long)(uint32_t)(int32_t)code);
  vtrxcu_board_msg(VTRXCU_MSG_ERROR, 0, 0, text);
}
