/* The flight recorder's start on the unit: its clock stamp from the calendar clock and the
 * lines whose services end the recorder (power down, host reset). */
#include "vt3741.h"
#include "vtflash_port.h"
#include "vtflrec.h"

#define POWER_DOWN_LINE 4u
#define HOST_LINE 3u

/* Word 0: hundredths, seconds, minutes, hours; word 1: day, month, two-digit year and the
 * clock record's kind, from the low byte up. */
void vtflash_board_recorder_clock(uint32_t stamp[2]) {
  uint16_t rtc[9];
  vt3741_read_rtc(rtc);
  stamp[0] = (uint32_t)(rtc[0] & 0xFFu) | (uint32_t)(rtc[1] & 0xFFu) << 8 | (uint32_t)(rtc[2] & 0xFFu) << 16 |
             (uint32_t)(rtc[3] & 0xFFu) << 24;
  stamp[1] = (uint32_t)(rtc[4] & 0xFFu) | (uint32_t)(rtc[5] & 0xFFu) << 8 | (uint32_t)(rtc[6] & 0xFFu) << 16 |
             (uint32_t)VTFLREC_KIND_CLOCK << 24;
}

void vtflash_board_recorder_lines(void) {
  vt3741_enable_hardware_int(POWER_DOWN_LINE);
  vt3741_enable_hardware_int(HOST_LINE);
}
