/* VT6231: the CAN slave's sub-interrupts on line 6 (cause 15 is its message-buffer warning)
 * and the serial port's causes on line 7. */
#include "rtk_hook_internal.h"

/* The slot alone selects the receiver, because the CAN causes all share one line; the slot indexes
   the table without a range check here. */
static void *can_receiver(unsigned slot, unsigned line) {
  (void)line;
  return vt6231_can_sint_master_receiver[slot];
}
/* The shared rtk_hook_rx functions learn what is particular to this board from this record. */
static const rtk_hook_rx can = {
    .receiver = can_receiver, .word_based = 0, .warn_cause = 15, .warn = vt6231_can_bufferwarn_handler};
RTK_HOOK_MEMBER(rtk6231_canint, can, rtk_hook_rx_serve, rtk_hook_rx_enable, rtk_hook_rx_disable, rtk_hook_rx_init)

uint8_t rtk6231_subint_2_mask(int cause) { return rtk_hook_subint_mask(cause); }
/* Fixing the line at 7 leaves a handle and a cause, the form in which port below stores its
   callback. */
void rtk6231_vtser_callback(vtser_channel_struct *handle, int cause) { rtk_hook_serial_callback(handle, cause, 7); }

/* Lives outside port because that record is const; this single word serves every slot. */
static volatile uint32_t warned;
static const rtk_hook_port port = {.warning = "Serial interrupt on VT6231 is not yet supported in idle mode!",
                                   .handler = vt6231_ser_interrupt_handler,
                                   .subint_get = vt6231_ser_subint_get,
                                   .subint_clear = vt6231_ser_subint_clear,
                                   .callback = rtk6231_vtser_callback,
                                   .warned_period = &warned};
RTK_HOOK_MEMBER(rtk6231_serint, port, rtk_hook_port_serve, rtk_hook_port_enable, rtk_hook_port_disable,
                rtk_hook_port_init)
