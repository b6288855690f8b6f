/* The serial layer's calls of the sequences' rs232lib on the VT3615, while the serial
 * layer is not built for this board: no channel can be opened (rs232lib reports the
 * failed initialisation), so the others never see a handle. The serial layer's build for
 * this board takes this file's place. */
#include <stddef.h>

#include "vtser.h"

vtser_channel_struct *vtser_handle_get(uint32_t base, uint32_t channel) {
  (void)base;
  (void)channel;
  return NULL;
}

vtser_channel_struct *vtser_init(uint32_t base, uint32_t channel, uint32_t fifo_size) {
  (void)base;
  (void)channel;
  (void)fifo_size;
  return NULL;
}

int vtser_config(vtser_channel_struct *handle, uint32_t fifo_mode, uint32_t baud, uint32_t data_bits,
                 uint32_t stop_bits, uint32_t parity, uint32_t uart_trigger, int32_t user_trigger, uint32_t mode) {
  (void)handle, (void)fifo_mode, (void)baud, (void)data_bits, (void)stop_bits, (void)parity, (void)uart_trigger;
  (void)user_trigger, (void)mode;
  return VTSER_INVALID;
}

int vtser_enable(vtser_channel_struct *handle) {
  (void)handle;
  return VTSER_INVALID;
}

int vtser_transmit(vtser_channel_struct *handle, uint32_t count, const void *bytes, uint32_t *written) {
  (void)handle, (void)count, (void)bytes;
  if (written) *written = 0;
  return VTSER_INVALID;
}

int vtser_receive(vtser_channel_struct *handle, uint32_t count, void *buffer, uint32_t *received) {
  (void)handle, (void)count, (void)buffer;
  if (received) *received = 0;
  return VTSER_INVALID;
}

uint32_t vtser_receive_fifo_level(vtser_channel_struct *handle) {
  (void)handle;
  return 0;
}

int vtser_fifo_reset(vtser_channel_struct *handle) {
  (void)handle;
  return VTSER_INVALID;
}

int vtser_free(vtser_channel_struct *handle) {
  (void)handle;
  return VTSER_INVALID;
}
