/* The peripheral bus's kernel service (7): one vector handler on the eight bus lines that
 * takes the master vector, gives the acknowledge lock back and dispatches the entry of
 * sub-entry slot x 8 + slave interrupt; entry functions switch the slot's slave interrupt,
 * and the init function sets the slot's controller up on its line. Registered with the
 * kernel by rtk_initialize. */
#ifndef ZPR_RTK_XPBINT_H
#define ZPR_RTK_XPBINT_H

#include "rtk3626.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTK_XPB_BOARD_ADDRESS(slot) (0x11000000u + (uint32_t)(slot)*64u)

void rtk_xpbint_handler_local(void);
void rtk_xpbint_handler_general(void);
void rtk_xpbint_handler_idle(void);
int rtk_xpbint_enable_fcn(int position, int service);
int rtk_xpbint_disable_fcn(int position, int service);
int rtk_init_xpb_int(int service, int subentry, double sample_time);

/* The bus lines the service has enabled (flag bits, line n at bit n + 2). */
extern uint32_t rtk_xpbint_enabled_lines;

extern const rtk_service_family rtk_xpbint_family;

#ifdef __cplusplus
}
#endif
#endif
