/* The serial layer's bus boards: what a base address holds and, by the channel's bus
 * board type, its UART driver (vtser_bus.c). */
#ifndef ZPR_VTSER_BUS_H
#define ZPR_VTSER_BUS_H

#include <stdint.h>

#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A driver that found the slot not initialised, in the bus's avoid-exit mode: it has
 * reported that itself. */
#define VTSER_BUS_NOT_READY (-1)

/* The board type at a bus base address, 0 for none. */
int32_t vtser_bus_board_type(uint32_t base);
/* The slot of a bus base address, for the channel's table entry and the reports. */
unsigned vtser_bus_slot(uint32_t base);
/* The descriptor column of a board type; -1 where no driver serves it. */
int vtser_bus_column(int32_t type);
/* The driver's init: 0, VTSER_BUS_NOT_READY or the code to report. */
int vtser_bus_init(int32_t type, uint32_t base, uint32_t channel, uint32_t fifo_size, vtser_channel_struct **h);
int vtser_bus_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                     uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode);
int vtser_bus_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written);
/* UART register reg (16550 numbering: 2 IIR, 5 LSR, 6 MSR) of the channel, low 8 bits. */
uint32_t vtser_bus_register(vtser_channel_struct *h, unsigned reg);
void vtser_bus_ier_write(vtser_channel_struct *h, uint32_t value);
int vtser_bus_fifo_reset(vtser_channel_struct *h);

#ifdef __cplusplus
}
#endif
#endif
