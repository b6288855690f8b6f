/* A 16550 UART behind the generic serial channels, for the I/O boards' drivers that have
 * one (VT6222/VT6230/VT6231, VT6430S): the software FIFOs, sending and receiving, the
 * interrupt causes and the handler's passes. A driver brings its register access and
 * whether its line driver follows half-duplex mode; everything runs under the interrupt
 * lock, as the registers are shared with the interrupt. */
#ifndef ZPR_VTSER_UART_H
#define ZPR_VTSER_UART_H

#include <stdint.h>

#include "vtser.h"
#include "vtser_wait.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*vtser_reg_writer)(const vtser_channel_struct *h, unsigned reg, uint32_t value);

typedef struct vtser_uart {
  vtser_reg_reader rd;
  vtser_reg_writer wr;
  int half_duplex; /* mode bit 2 turns the line driver on for sending, off after the last stop bit */
} vtser_uart;

/* New transmit and receive FIFOs of fifo_size bytes in place of the old; 1 when they
 * cannot be had (the old ones stay). */
int vtser_uart_fifos(vtser_channel_struct *h, uint32_t fifo_size);
/* Into the transmit FIFO, and a FIFO's worth on to an empty transmitter. */
int vtser_uart_transmit(const vtser_uart *u, vtser_channel_struct *h, uint32_t count, const void *bytes,
                        uint32_t *written);
/* Straight into an empty transmitter, up to its FIFO; the count written. */
uint32_t vtser_uart_write(const vtser_uart *u, vtser_channel_struct *h, uint32_t count, const void *bytes);
/* What the receiver holds, up to max; the count read. */
uint32_t vtser_uart_receive(const vtser_uart *u, vtser_channel_struct *h, uint32_t max, void *buffer);
int vtser_uart_fifo_reset(const vtser_uart *u, vtser_channel_struct *h);
/* The channel at its table index off its slave interrupt line, and freed. */
void vtser_uart_free(vtser_channel_struct *h, unsigned index, unsigned line);
/* The UART's pending cause served and latched: the kind for the user's handler or -1;
 * *code (may be null) the cause, 1 when there is none. */
int vtser_uart_cause(const vtser_uart *u, vtser_channel_struct *h, uint32_t *code);
/* The interrupt of the channel at table index (negative: none): its causes until there is
 * none, the user's handler for the enabled ones, then once more with VTSER_KIND_END. */
void vtser_uart_interrupt(const vtser_uart *u, int index);

#ifdef __cplusplus
}
#endif
#endif
