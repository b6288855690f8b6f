/* UART drivers of the I/O boards behind the generic serial channels: the single serial
 * port of VT6222, VT6230 and VT6231 (one family, the same functions under each board's
 * prefix) and the four UARTs of the serial interface board VT6430S. */
#ifndef ZPR_VTSER_DRIVERS_H
#define ZPR_VTSER_DRIVERS_H

#include <stdint.h>

#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

/* UART register n of a single-port board: word 0x800A8 + n of its fast window. */
#define VT62XX_UART_WORD0 0x800A8u
/* A 16550 divides its clock by 16 times the divisor, so this clock gives 1,000,000 baud at divisor
   1. Common rates do not divide evenly: 9600 needs 104.17, and divisor 104 gives about 9615 baud. */
#define VT62XX_UART_CLOCK 16000000u
#define VT62XX_SLAVE_INT 7u
/* Here the same division is exact for the common rates: 1843200 / 16 = 115200 baud at divisor 1,
   the highest rate, and divisor 12 gives 9600. */
#define VT6430_UART_CLOCK 1843200u

/* Pastes the board's prefix p before each name, which keeps the three boards' functions apart
   under C linkage, where names carry no parameter types. A signature changed here changes for all
   three boards at once, so the definitions have to follow together. The last line brings its own
   semicolon, so a use of the macro takes none. */
#define VT62XX_MEMBER(p)                                                                                          \
  vtser_channel_struct *p##_serial_init(uint32_t base);                                                           \
  int p##_ser_init(uint32_t base, uint32_t fifo_size, vtser_channel_struct **out);                                \
  int p##_ser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,              \
                     uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger,            \
                     uint32_t transceiver);                                                                       \
  int p##_serial_config(vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,           \
                        uint32_t parity, uint32_t uart_trigger, uint32_t interrupt_enable, uint32_t transceiver); \
  int p##_ser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written);            \
  uint32_t p##_serial_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes);                       \
  uint32_t p##_serial_receive(vtser_channel_struct *h, uint32_t max, void *buffer);                               \
  int p##_ser_fifo_reset(vtser_channel_struct *h);                                                                \
  void p##_serial_free(vtser_channel_struct *h);                                                                  \
  uint32_t p##_serial_register_read(vtser_channel_struct *h, uint32_t word);                                      \
  void p##_serial_register_write(vtser_channel_struct *h, uint32_t word, uint32_t value);                         \
  void p##_ser_interrupt_handler(int slot);                                                                       \
  int p##_ser_subint_get(vtser_channel_struct *h, uint32_t *code);                                                \
  void p##_ser_subint_clear(vtser_channel_struct *h);                                                             \
  int p##_ser_is_subint_enabled(vtser_channel_struct *h);                                                         \
  int p##_ser_is_subint(vtser_channel_struct *h);                                                                 \
  void p##_ser_callback(vtser_channel_struct *h, int kind);                                                       \
  void p##_serial_dummy_fcn(vtser_channel_struct *h, int kind);                                                   \
  int p##_ser_io_ier_set(vtser_channel_struct *h, uint32_t value);

VT62XX_MEMBER(vt6222)
VT62XX_MEMBER(vt6230)
VT62XX_MEMBER(vt6231)
void vt6222_ser_subinit(uint32_t base);
/* Declared outside the macro because only vt6222 and vt6231 have a subinit; code written over the
   prefixes cannot name one for vt6230. */
void vt6231_ser_subinit(uint32_t base);
/* The per-slot entry functions (vt6222_ser_int_handler00 ...) as tables. */
extern void (*const vt6222_ser_int_handlers[16])(void);
/* The entries take no arguments, so each has to know its slot by itself; the table index is what
   ties an entry to a slot. */
extern void (*const vt6230_ser_int_handlers[16])(void);
extern void (*const vt6231_ser_int_handlers[16])(void);

/* The UARTs of the VT6430S, channel 0-3. */
vtser_channel_struct *vt6430_serial_init(uint32_t base, uint32_t channel);
/* Returns a status and hands the channel over through out, while vt6430_serial_init takes no FIFO
   size and returns the channel itself. */
int vt6430_ser_init(uint32_t base, uint32_t channel, uint32_t fifo_size, vtser_channel_struct **out);
int vt6430_ser_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                      uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode);
/* The last two parameters stand in the opposite order to the single-port boards' serial_config,
   which takes interrupt_enable before transceiver. All are uint32_t, so a swapped call compiles
   without a warning. */
int vt6430_serial_config(vtser_channel_struct *h, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                         uint32_t parity, uint32_t uart_trigger, uint32_t mode, uint32_t interrupt_enable);
/* Zero means opposite things in the two transmit calls: here it is the status VTSER_OK, with the
   count in *written, while vt6430_serial_transmit returns the count, so zero there means nothing
   was sent. */
int vt6430_ser_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written);
uint32_t vt6430_serial_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes);
uint32_t vt6430_serial_receive(vtser_channel_struct *h, uint32_t max, void *buffer);
int vt6430_ser_fifo_reset(vtser_channel_struct *h);
void vt6430_serial_free(vtser_channel_struct *h);
/* Takes a register number, where the single-port boards' function takes a word: their line status,
   register 5, lies at word 0x800A8 + 5 = 0x800AD. */
uint32_t vt6430_serial_register_read(vtser_channel_struct *h, uint32_t reg);
void vt6430_serial_register_write(vtser_channel_struct *h, uint32_t reg, uint32_t value);
void vt6430_ser_interrupt_handler(int slot, int channel);
void vt6430_serial_dummy_fcn(vtser_channel_struct *h, int kind);
/* Room for 16 slots of four channels each, as the handler needs both numbers. */
extern void (*const vt6430_ser_int_handlers[64])(void);

#ifdef __cplusplus
}
#endif
#endif
