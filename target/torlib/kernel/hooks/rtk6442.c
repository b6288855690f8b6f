/* VT6442: the CAN slave's sub-interrupts on line 2; cause 31 is its message-buffer
 * warning. */
#include "rtk_hook_internal.h"

static void *receiver(unsigned slot, unsigned line) {
  (void)line;
  return vt6442_sint_master_receiver[slot];
}
static const rtk_hook_rx can = {
    .receiver = receiver, .word_based = 0, .warn_cause = 31, .warn = vt6442_can_bufferwarn_handler};
RTK_HOOK_MEMBER(rtk6442_slaveint, can, rtk_hook_rx_serve, rtk_hook_rx_enable, rtk_hook_rx_disable, rtk_hook_rx_init)
