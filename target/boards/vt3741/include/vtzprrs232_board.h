/* The serial library's limits on the VT3741: the unit's only UARTs are the CAN module's,
 * which the library does not reach, so no board and no controller of its kinds exist and
 * every open is refused with the invalid-board-number error. */
#ifndef VTZPRRS232_BOARD_H
#define VTZPRRS232_BOARD_H

#define VTZPR_RS232_ONBOARD_BOARDS 0
#define VTZPR_RS232_ONBOARD_CONTROLLERS 0

#endif
