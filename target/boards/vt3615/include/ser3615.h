/* The VT3615's on-board UART (16550 at 0x12000000, registers 1-8 four bytes apart, clock
 * 14 745 600 Hz, line 17): baud rates and line settings, register access, the FIFO reset. */
#ifndef ZPR_SER3615_H
#define ZPR_SER3615_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3615_UART_BASE 0x12000000u
#define VT3615_UART_CLOCK 14745600u
#define VT3615_SER_OK 0
#define VT3615_SER_NO_HANDLE 601
#define VT3615_SER_BAD_BAUD 602
/* Below this the divisor no longer fits its 16 bits. */
#define VT3615_SER_BAUD_MIN 15u
#define VT3615_SER_BAUD_MAX 230400u

/* What the driver keeps of its port. */
typedef struct vt3615_ser_port {
  uint32_t baud, data_bits, stop_bits, parity, uart_trigger;
  uint16_t ier;
} vt3615_ser_port;

/* The divisor for a baud rate within the limits (0 outside), and the rate it gives. */
uint32_t vt3615_serial_divisor(uint32_t baud, uint32_t *actual);
/* Checks the rate, then programs the UART with line 17 off around it: 0, 601 or 602. */
int vt3615_ser_config(vt3615_ser_port *port, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                      uint32_t parity, uint32_t uart_trigger, uint32_t mode);
uint32_t vt3615_serial_register_read(unsigned number);
void vt3615_serial_register_write(unsigned number, uint32_t value);
int vt3615_serial_io_ier_set(uint32_t value);
/* Interrupts off, both FIFOs of the UART cleared; the interrupt enables stay 0. */
int vt3615_ser_fifo_reset(const vt3615_ser_port *port);

#ifdef __cplusplus
}
#endif
#endif
