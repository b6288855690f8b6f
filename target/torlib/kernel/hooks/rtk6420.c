/* VT6420: the board's sub-interrupts on line 0, word-based (extension 0) or toggle-bit
 * (extension 1); receivers at slot + 16 x line. */
#include "rtk_hook_internal.h"

static void *wb_receiver(unsigned slot, unsigned line) { return vt6420_subint_receiver[slot + 16 * line]; }
static void *bb_receiver(unsigned slot, unsigned line) { return vt6420_subint_bb_receiver[slot + 16 * line]; }
static const rtk_hook_rx wb = {.receiver = wb_receiver, .word_based = 1, .warn_cause = -1};
static const rtk_hook_rx bb = {.receiver = bb_receiver, .word_based = 0, .warn_cause = -1};
RTK_HOOK_MEMBER(rtk6420_int, wb, rtk_hook_rx_serve, rtk_hook_rx_enable, rtk_hook_rx_disable, rtk_hook_rx_init)
RTK_HOOK_MEMBER(rtk6420_int_bb, bb, rtk_hook_rx_serve, rtk_hook_rx_enable, rtk_hook_rx_disable, rtk_hook_rx_init)
