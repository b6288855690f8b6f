/* Bounded line-status waits of the UART drivers. */
#include "vtser_wait.h"

#include "vtser_board.h"

#define LSR 5u
#define CHARACTERS 18.0 /* the FIFO's 16 and two more */
#define POLLS_MAX 200000u

int vtser_wait_lsr(const vtser_channel_struct *h, vtser_reg_reader rd, uint8_t bits, uint32_t baud_a, uint32_t baud_b) {
  uint32_t slow = baud_a && (!baud_b || baud_a < baud_b) ? baud_a : baud_b;
  double seconds = slow ? CHARACTERS * 12.0 / slow : 0.01; /* 12 bits: the longest character */
  uint64_t start = board_ser_clock_ticks(), limit = (uint64_t)(seconds / board_ser_tick_seconds());
  for (uint32_t polls = 0; polls < POLLS_MAX; ++polls) {
    if ((rd(h, LSR) & bits) == bits) return 1;
    if (board_ser_clock_ticks() - start > limit) break;
  }
  return (rd(h, LSR) & bits) == bits;
}
