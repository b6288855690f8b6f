/* VT6421: as the VT6420 on lines 0 and 4; receivers at slot (line 0) and slot + 16
 * (line 4). */
#include "rtk_hook_internal.h"

static unsigned index_of(unsigned slot, unsigned line) { return slot + (line == 4 ? 16u : 0u); }
static void *wb_receiver(unsigned slot, unsigned line) { return vt6421_subint_receiver[index_of(slot, line)]; }
static void *bb_receiver(unsigned slot, unsigned line) { return vt6421_subint_bb_receiver[index_of(slot, line)]; }
static const rtk_hook_rx wb = {.receiver = wb_receiver, .word_based = 1, .warn_cause = -1};
static const rtk_hook_rx bb = {.receiver = bb_receiver, .word_based = 0, .warn_cause = -1};
RTK_HOOK_MEMBER(rtk6421_int, wb, rtk_hook_rx_serve, rtk_hook_rx_enable, rtk_hook_rx_disable, rtk_hook_rx_init)
RTK_HOOK_MEMBER(rtk6421_int_bb, bb, rtk_hook_rx_serve, rtk_hook_rx_enable, rtk_hook_rx_disable, rtk_hook_rx_init)
