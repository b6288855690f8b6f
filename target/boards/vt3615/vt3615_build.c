/* VT3615 build helpers (see vt3615_build.h). */
#include "vt3615_build.h"

#include "conv3626.h"

/* Passes float conversions on to the vt3626 routines, answers serial port queries for board type 1
   alone and reverses 32-bit words in place. */
uint32_t vt3615_conv32_ieee_to_ti(float value) { return vt3626_conv32_ieee_to_ti(value); }
float vt3615_conv32_ti_to_ieee(uint32_t word) { return vt3626_conv32_ti_to_ieee(word); }

int vtzpr_rs232_get_max_boardnumber(int board_type) { return board_type == 1 ? 1 : 0; }
int vtzpr_rs232_get_max_controller(int board_type) { return board_type == 1 ? 1 : 0; }
const char *vtzpr_rs232_get_board_name(int board_type) { return board_type == 1 ? "ONBOARD" : "UNDEFINED"; }

void vtzpr_swap_four_bytes(void *address) {
  uint8_t *b = address, t = b[0];
  b[0] = b[3], b[3] = t;
  t = b[1], b[1] = b[2], b[2] = t;
}

/* Both limits are in bytes and the smaller one counts; a tail under four bytes stays unswapped, so
   10 and 7 swap one word and return 1. */
size_t vtzpr_swap_section(void *address, size_t count, size_t available) {
  size_t limit = count < available ? count : available;
  size_t words = limit / 4;
  for (size_t i = 0; i < words; ++i) vtzpr_swap_four_bytes((uint8_t *)address + 4 * i);
  return words;
}
