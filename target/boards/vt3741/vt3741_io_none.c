/* What the unit kernel's UART and CAN families and the sequences' serial calls take of the
 * serial layer and the CAN driver in an image without them: no channel is registered, no
 * handler installed, no FIFO holds anything. Weak, so that the drivers replace them. */
#include <stddef.h>

#include "rtk3741_modsvc.h"
#include "vtfifo.h"
#include "vtser.h"

__attribute__((weak)) vtser_channel_struct *volatile vtser_lookup_table[VTSER_CHANNELS];

__attribute__((weak)) vtser_handler_fn vtser_subint_handler_inst(vtser_channel_struct *handle, vtser_handler_fn handler) {
  (void)handle, (void)handler;
  return NULL;
}
__attribute__((weak)) int vtser_subint_enable(vtser_channel_struct *handle, uint8_t mask) {
  (void)handle, (void)mask;
  return VTSER_INVALID;
}
__attribute__((weak)) int vtser_subint_disable(vtser_channel_struct *handle, uint8_t mask) {
  (void)handle, (void)mask;
  return VTSER_INVALID;
}
__attribute__((weak)) uint32_t vtfifo_in_count_get(const vtfifo_struct *fifo) {
  (void)fifo;
  return 0;
}
__attribute__((weak)) can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t module_address,
                                                                             can_tp1_subint_handler handler) {
  (void)module_address, (void)handler;
  return NULL;
}
