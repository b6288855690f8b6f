/* The serial layer's bus boards on a build without their UART drivers: no bus base holds
 * a serial board, so opening one reports the board not found and no bus channel ever
 * gets a handle; the operations on a handle are never reached. */
#include "vtser_bus.h"

int32_t vtser_bus_board_type(uint32_t base) {
  (void)base;
  return 0;
}

/* Bits 23-26, the slot the reports show. */
unsigned vtser_bus_slot(uint32_t base) { return base >> 23 & 0xFu; }

int vtser_bus_column(int32_t type) {
  (void)type;
  return -1;
}

int vtser_bus_init(int32_t type, uint32_t base, uint32_t channel, uint32_t fifo_size, vtser_channel_struct **h) {
  (void)type, (void)base, (void)channel, (void)fifo_size, (void)h;
  return VTSER_E_BOARD;
}

int vtser_bus_config(vtser_channel_struct *h, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits, uint32_t stop_bits,
                     uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode) {
  (void)h, (void)fifo_mode, (void)baud, (void)data_bits, (void)stop_bits, (void)parity, (void)uart_trigger;
  (void)user_trigger, (void)mode;
  return 0;
}

int vtser_bus_transmit(vtser_channel_struct *h, uint32_t count, const void *bytes, uint32_t *written) {
  (void)h, (void)count, (void)bytes;
  if (written) *written = 0;
  return VTSER_INVALID;
}

uint32_t vtser_bus_register(vtser_channel_struct *h, unsigned reg) {
  (void)h, (void)reg;
  return 0;
}

void vtser_bus_ier_write(vtser_channel_struct *h, uint32_t value) { (void)h, (void)value; }

int vtser_bus_fifo_reset(vtser_channel_struct *h) {
  (void)h;
  return VTSER_OK;
}
