/* The serial library's limits on this board type (each board type that differs has a header
 * of this name in its own include directory, found first): how many boards of the on-board
 * kind and how many controllers on each a sequence may open. Here the on-board port: one
 * board with one controller. */
#ifndef VTZPRRS232_BOARD_H
#define VTZPRRS232_BOARD_H

#define VTZPR_RS232_ONBOARD_BOARDS 1
#define VTZPR_RS232_ONBOARD_CONTROLLERS 1

#endif
