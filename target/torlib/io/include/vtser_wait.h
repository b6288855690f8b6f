/* The drivers' bounded waits on a UART's line status: a transmitter that never empties (a
 * stuck line, a peer holding it) must not hold the board with interrupts off. A wait ends
 * when the bits are set, after a FIFO's worth and two more character times at the slower
 * of the rates given, or after a number of reads of a clock that does not move. */
#ifndef ZPR_VTSER_WAIT_H
#define ZPR_VTSER_WAIT_H

#include <stdint.h>

#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t (*vtser_reg_reader)(const vtser_channel_struct *h, unsigned reg);
/* 1 when the bits came, 0 when the wait ran out. */
int vtser_wait_lsr(const vtser_channel_struct *h, vtser_reg_reader rd, uint8_t bits, uint32_t baud_a, uint32_t baud_b);

#ifdef __cplusplus
}
#endif
#endif
