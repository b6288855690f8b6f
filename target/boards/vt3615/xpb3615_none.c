/* What the host services and the engine call of the peripheral-bus modules, while those
 * are not built for the VT3615: the host's bus-control reports find no bus and print
 * nothing (the command is still acknowledged), and the core count is the configuration
 * section's word, at the VT3626's offset. The bus modules' build for this board takes this
 * file's place. */
#include "mastserv.h"
#include "torlib_cfg.h"
#include "xpbmc.h"

void xpb_bus_info(void) {}
void xpb_basetable_info(void) {}
void xpbint_info(void) {}
void vt583_print_board_state_all(void) {}

int xpb_is_multicore(void) { return *torlib_cfg_word(ZPR_VT3615_CFG_CORES) != 1; }
