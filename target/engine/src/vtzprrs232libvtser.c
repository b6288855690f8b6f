/* The serial library's board access layer for this board family: the on-board port only,
 * on the generic serial channels' base 0, with the board's limits (vtzprrs232_board.h). */
#include <ctype.h>
#include <string.h>

#include "vtzprrs232_board.h"
#include "vtzprrs232lib.h"

/* Translates a board type, board number and port number, both counted from 1, into a base and a
   channel counted from 0, so port 1 becomes channel 0. Types other than the on-board one have
   limits of 0 and are refused. */
int vtzpr_rs232_get_max_boardnumber(int board_type) {
  return board_type == VTZPR_RS232_ONBOARD ? VTZPR_RS232_ONBOARD_BOARDS : 0;
}

int vtzpr_rs232_get_max_controller(int board_type) {
  return board_type == VTZPR_RS232_ONBOARD ? VTZPR_RS232_ONBOARD_CONTROLLERS : 0;
}

const char *vtzpr_rs232_get_board_name(int board_type) {
  return board_type == VTZPR_RS232_ONBOARD ? "ONBOARD" : "UNDEFINED";
}

int vtzpr_rs232_access_board(int board_type, int board_index, int port_index, uint32_t *base, uint32_t *channel) {
  if (board_type != VTZPR_RS232_ONBOARD || board_index < 1 ||
      board_index > vtzpr_rs232_get_max_boardnumber(board_type) || port_index < 1 ||
      port_index > vtzpr_rs232_get_max_controller(board_type))
    return -1;
  *base = 0;
  *channel = (uint32_t)(port_index - 1);
  return 0;
}

/* The code is the position in names, compared without regard to case: "even" gives 2, an unknown
   word -1. */
int vtzpr_rs232_parity_to_vtser(const char *text) {
  static const char *const names[] = {"NO", "ODD", "EVEN", "MARK", "SPACE"};
  size_t n = strlen(text);
  /* Longer text would overrun upper, which holds 10 characters and the terminator that the loop
     copies too. */
  if (n > 10) return -1;
  if (n == 0) return 0;
  char upper[11];
  for (size_t i = 0; i <= n; ++i) upper[i] = (char)toupper((unsigned char)text[i]);
  for (int code = 0; code < 5; ++code)
    if (strcmp(upper, names[code]) == 0) return code;
  return -1;
}
