/* The serial layer's bus boards and their UART drivers: the single serial
 * port of VT6222, VT6230 and VT6231 and the four UARTs of the VT6430S, chosen by the bus
 * board type with a switch. */
#include "vtser_bus.h"

#include "vtser_drivers.h"
#include "xpb.h"

/* Board type codes as xpb reports them; the operations on an open channel switch on the same codes
   in h->board_type, so a new board needs a case in each switch below. */
enum { TYPE_VT6430S = 14, TYPE_VT6230 = 29, TYPE_VT6231 = 33, TYPE_VT6222 = 35 };

/* The bus's -2..0 are no board at all. */
int32_t vtser_bus_board_type(uint32_t base) {
  int32_t type = xpb_board_type_get(base);
  return type > 0 ? type : 0;
}

/* One slot rule for both address forms: the bus's. */
unsigned vtser_bus_slot(uint32_t base) { return xpb_address_slot(base); }

/* The column numbers don't follow the order of the type codes: type 14 gives 4 and type 29 gives
   3. A type without a driver gives -1, which must be tested before it is used as an index. */
int vtser_bus_column(int32_t type) {
  switch (type) {
    case TYPE_VT6430S: return 4;
    case TYPE_VT6230: return 3;
    case TYPE_VT6231: return 7;
    case TYPE_VT6222: return 8;
    default: return -1;
  }
}

/* Only the VT6430S driver takes the channel; the single-port boards ignore it. An unknown type
   returns before the readiness test and leaves *h alone. */
int vtser_bus_init(int32_t type, uint32_t base, uint32_t channel, uint32_t fifo_size, vtser_channel_struct **h) {
  int rc;
  switch (type) {
    case TYPE_VT6222: rc = vt6222_ser_init(base, fifo_size, h); break;
    case TYPE_VT6230: rc = vt6230_ser_init(base, fifo_size, h); break;
    case TYPE_VT6231: rc = vt6231_ser_init(base, fifo_size, h); break;
    case TYPE_VT6430S: rc = vt6430_ser_init(base, channel, fifo_size, h); break;
    default: return VTSER_E_BOARD;
  }
  /* Only the driver's result 1 is refined: it becomes "not ready" if the slot's bit in
     xpb_peripheral_init is clear. With slot 3 and a mask of 0x8, 0x8 >> 3 & 1 is 1, so the 1 is
     returned as it is. */
  return rc == 1 && !(xpb_peripheral_init >> vtser_bus_slot(base) & 1u) ? VTSER_BUS_NOT_READY : rc;
}

int vtser_bus_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                     uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode) {
  /* Bit 0 of the mode is masked out, so modes 2 and 3 both give code 0, while 0, 1, 4 and 5 give
     2. The VT6430S takes the mode itself instead. */
  uint32_t code = (mode & 0xEu) == 2 ? 0u : 2u; /* the single-port boards' transceiver codes */
  switch (h->board_type) {
    case TYPE_VT6222:
      return vt6222_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, code);
    case TYPE_VT6230:
      return vt6230_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, code);
    case TYPE_VT6231:
      return vt6231_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, code);
    case TYPE_VT6430S:
      return vt6430_ser_config(h, fifo_mode, baud, data_bits, stop_bits, parity, uart_trigger, user_trigger, mode);
    default: return 0;
  }
}

/* An unknown board returns VTSER_INVALID without touching *written. */
int vtser_bus_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {
  switch (h->board_type) {
    case TYPE_VT6222: return vt6222_ser_transmit(h, count, bytes, written);
    case TYPE_VT6230: return vt6230_ser_transmit(h, count, bytes, written);
    case TYPE_VT6231: return vt6231_ser_transmit(h, count, bytes, written);
    case TYPE_VT6430S: return vt6430_ser_transmit(h, count, bytes, written);
    default: return VTSER_INVALID;
  }
}

/* The single-port boards number the UART registers from VT62XX_UART_WORD0 in their register space,
   the VT6430S from 0. These are real reads with the UART's side effects: reading register 0, for
   one, takes a received byte away. */
uint32_t vtser_bus_register(vtser_channel_struct *h, unsigned reg) {
  switch (h->board_type) {
    case TYPE_VT6222: return vt6222_serial_register_read(h, VT62XX_UART_WORD0 + reg) & 0xFFu;
    case TYPE_VT6230: return vt6230_serial_register_read(h, VT62XX_UART_WORD0 + reg) & 0xFFu;
    case TYPE_VT6231: return vt6231_serial_register_read(h, VT62XX_UART_WORD0 + reg) & 0xFFu;
    case TYPE_VT6430S: return vt6430_serial_register_read(h, reg) & 0xFFu;
    default: return 0;
  }
}

void vtser_bus_ier_write(vtser_channel_struct *h, uint32_t value) {
  switch (h->board_type) {
    case TYPE_VT6222: vt6222_ser_io_ier_set(h, value); break;
    case TYPE_VT6230: vt6230_ser_io_ier_set(h, value); break;
    case TYPE_VT6231: vt6231_ser_io_ier_set(h, value); break;
    /* Register 1 is the interrupt enable register; only its low byte is passed on. */
    case TYPE_VT6430S: vt6430_serial_register_write(h, 1, value & 0xFFu); break;
    default: break;
  }
}

int vtser_bus_fifo_reset(vtser_channel_struct *h) {
  switch (h->board_type) {
    case TYPE_VT6222: return vt6222_ser_fifo_reset(h);
    case TYPE_VT6230: return vt6230_ser_fifo_reset(h);
    case TYPE_VT6231: return vt6231_ser_fifo_reset(h);
    case TYPE_VT6430S: return vt6430_ser_fifo_reset(h);
    default: return VTSER_OK;
  }
}
