/* The on-board UART of VT3626: a 16550-compatible UART at 0x12000000 (registers 1 to 8,
 * four bytes apart, clocked at 14745600 Hz), the serial layer's channel in slot 64, owned
 * by one core at a time through the base module's word ser3626_owner (core + 1). */
#ifndef ZPR_SER3626_H
#define ZPR_SER3626_H

#include <stdint.h>

#include "vt3626_regs.h" /* base, clock, register numbers and bits */
#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

int vt3626_ser_init(uint32_t base, uint32_t fifo_size, vtser_channel_struct **channel_out);
vtser_channel_struct *vt3626_serial_init(void);
int vt3626_ser_config(vtser_channel_struct *channel, vtser_handler_fn callback, uint32_t baud, uint32_t data_bits,
                      uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t reserved, uint32_t flags);
int vt3626_serial_config(vtser_channel_struct *channel, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t flags, uint32_t interrupt_enable);
uint32_t vt3626_serial_receive(vtser_channel_struct *channel, uint32_t max, void *buffer);
uint32_t vt3626_serial_transmit(vtser_channel_struct *channel, uint32_t count, const void *bytes);
int vt3626_ser_transmit(vtser_channel_struct *channel, uint32_t count, const void *bytes, uint32_t *written_out);
int vt3626_ser_fifo_reset(vtser_channel_struct *channel);
void vt3626_ser_interrupt_handler(void);
void vt3626_ser_dummy_fcn(vtser_channel_struct *channel, int kind);
void vt3626_serial_register_write(vtser_channel_struct *channel, unsigned reg, uint32_t value);
uint32_t vt3626_serial_register_read(vtser_channel_struct *channel, unsigned reg);
void vt3626_serial_io_ier_set(vtser_channel_struct *channel, uint32_t value);
void vt3626_serial_free(vtser_channel_struct *channel);
void vt3626_serial_cleanup(void);

#ifdef __cplusplus
}
#endif
#endif
