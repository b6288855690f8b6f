/* VT3626 watchdog: a period of up to 0x8000 x 1024 bus clocks that raises interrupt 2 at
 * its end; with the watchdog on, a period that ends while the previous one is still
 * unserved resets the board. vt3626_wd_strobe serves it. */
#ifndef ZPR_WD3626_H
#define ZPR_WD3626_H

#include <stdint.h>

#include "int3626.h"
#include "vt3626_regs.h" /* service and period registers, the service pair */

#ifdef __cplusplus
extern "C" {
#endif

#define VT3626_CFG_WD_RESET 0x7000u

double vt3626_wd_set(int enable, double seconds); /* the period the hardware uses */
double vt3626_wd_init(int enable, double seconds, vt3626_int_handler handler);
void vt3626_wd_stop(void);
void vt3626_wd_strobe(void);
uint32_t vt3626_wd_system_was_reset(void);

#ifdef __cplusplus
}
#endif
#endif
