/* The slave firmware of a simulated CAN board (VT6230, VT6231, VT6222) as far as the bus
 * scan sees it: the board's dual-port memory behind its address register (+0x08) and data
 * register (+0x04). Once the master sets +0x0C bit 22 the firmware answers its version
 * word at 0x40002, the user version at 0x40003-0x40005, the custom word at 0x40006 and the
 * extra word at 0x40007/0x40008; a silent firmware never answers. The slot's ICU and id
 * register behave as without the plug-in. */
#ifndef ZPR_XPB_CANFW_H
#define ZPR_XPB_CANFW_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sim_can_firmware {
  int silent;
  uint16_t version, user_major, user_minor, user_sub, custom;
  uint32_t extra;
};

/* Plugs the firmware into a slot of this process (0, or -1 for a bad slot). */
int sim_xpb_can_firmware_set(unsigned slot, const struct sim_can_firmware *fw);

#ifdef __cplusplus
}
#endif
#endif
