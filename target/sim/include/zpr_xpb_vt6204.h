/* Register model of the ADC board VT6204's interrupt registers in its fast window: per
 * kind k (0 burst start, 1 data ready, 2 data lost, 3 conversion trigger overflow) an
 * enable register at 0x404 + 0x10·k and a status register at 0x408 + 0x10·k whose
 * channel bits (0-15) clear when written 1 and whose bits 27-31 name the lowest pending
 * channel (0 none). Kind k raises slave request k while an enabled channel is pending.
 * Other words of the window are plain. */
#ifndef ZPR_XPB_VT6204_H
#define ZPR_XPB_VT6204_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Plug the model into a slot of this process, registers cleared; 0, or -1 for a bad slot. */
int sim_vt6204_set(unsigned slot);
/* Channel ch (1-16) of kind k has an event. */
void sim_vt6204_event(unsigned slot, unsigned kind, unsigned ch);

#ifdef __cplusplus
}
#endif
#endif
