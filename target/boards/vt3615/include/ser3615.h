/* The VT3615's on-board UART (16550 at 0x12000000, registers 1-8 four bytes apart, clock
 * 14 745 600 Hz, line 17) as the serial layer's on-board channel: software FIFOs for both
 * directions, rates and line settings, transmit, the FIFO reset, register access, and the
 * line 17 handler that moves bytes and calls the channel's user handler for the causes
 * the user selected (kinds 0-3, then -1 after a burst). */
#ifndef ZPR_SER3615_H
#define ZPR_SER3615_H

#include <stdint.h>

#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT3615_UART_BASE 0x12000000u
#define VT3615_UART_CLOCK 14745600u
#define VT3615_SER_OK 0
#define VT3615_SER_NO_MEMORY 1
#define VT3615_SER_FIFO_FULL 202
#define VT3615_SER_NO_HANDLE 601
#define VT3615_SER_BAD_BAUD 602
/* Below this the divisor no longer fits its 16 bits. */
#define VT3615_SER_BAUD_MIN 15u
#define VT3615_SER_BAUD_MAX 230400u

/* Causes (pending_subint, subint_enable) and the kinds they are reported as. */
#define VT3615_SER_CAUSE_RX 0x1u
#define VT3615_SER_CAUSE_TX_EMPTY 0x2u
#define VT3615_SER_CAUSE_LINE 0x4u
#define VT3615_SER_CAUSE_MODEM 0x8u

/* The divisor for a baud rate within the limits (0 outside), and the rate it gives. */
uint32_t vt3615_serial_divisor(uint32_t baud, uint32_t *actual);

/* The on-board handle at the serial layer's entry 64, existing or new (null without
 * memory); freeing it clears the entry. */
vtser_channel_struct *vt3615_serial_init(void);
vtser_channel_struct *vt3615_serial_handle(void);
void vt3615_serial_free(vtser_channel_struct *handle);
/* Fresh FIFOs of fifo_size (transmit truncating, receive dropping the oldest), the
 * handler on line 17: 0, or 1 without memory. */
int vt3615_ser_init(uint32_t base, uint32_t fifo_size, vtser_channel_struct **handle_out);
/* Checks the rate, then programs the UART with line 17 off around it: 0, 601 or 602. */
int vt3615_ser_config(vtser_channel_struct *handle, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                      uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, uint32_t user_trigger, uint32_t mode);
int vt3615_serial_config(vtser_channel_struct *handle, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t mode, uint32_t interrupt_enable);
/* Into the transmit FIFO, then up to 16 bytes to an empty transmitter: 0, or 202 when
 * fewer than count fitted (written says how many did). */
int vt3615_ser_transmit(vtser_channel_struct *handle, uint32_t count, const void *data, uint32_t *written);
/* Interrupts off, the software and the UART's FIFOs cleared; the enables stay 0. */
int vt3615_ser_fifo_reset(vtser_channel_struct *handle);
uint32_t vt3615_serial_register_read(vtser_channel_struct *handle, unsigned number);
void vt3615_serial_register_write(vtser_channel_struct *handle, unsigned number, uint32_t value);
int vt3615_serial_io_ier_set(vtser_channel_struct *handle, uint32_t value);
uint32_t vt3615_serial_receive(vtser_channel_struct *handle, uint32_t maximum, void *buffer);
uint32_t vt3615_serial_transmit(vtser_channel_struct *handle, uint32_t count, const void *data);
void vt3615_ser_interrupt_handler(unsigned argument);
void vt3615_ser_dummy_fcn(vtser_channel_struct *handle, int kind);

#ifdef __cplusplus
}
#endif
#endif
