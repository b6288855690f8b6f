/* The decrementer as a kernel interrupt service of the PowerPC boards (vector slot 0): a
 * periodic tick at the shortest period any binding asked for, each binding released
 * every reload-th tick, and the tick forwarded to the link ports a binding's mode names,
 * before any release. The kernel defines the service with the idle handler and the three
 * entry functions, and installs the local handler for mode 1, the general one otherwise.
 * The board's rtk_dec_board.h (in its include directory) gives the service number and
 * binds the roles to its operations. */
#ifndef ZPR_RTK_DEC_H
#define ZPR_RTK_DEC_H

#include "rtk_dec_board.h"
#include "rtk_entry.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTK_DEC_SLOT 0
/* Bindings (sub-entries) whose periods the service keeps to rescale their reloads. */
#define RTK_DEC_BINDINGS 32

/* The period last programmed, seconds; 0 before the first binding with a period. */
extern double rtk_dec_period;

/* Programs the decrementer for the first period and for a shorter one, and gives the
 * binding the reload of its period in ticks; a shorter period rescales the reloads of the
 * bindings before it. 0, or 1 for a sub-entry outside the kept bindings. */
int rtk_init_dec_int(int service, int subentry, double period);
int rtk_dec_enable_fcn(int position, int service);
int rtk_dec_disable_fcn(int position, int service);
void rtk_dec_handler_local(void);
void rtk_dec_handler_general(void);
void rtk_dec_handler_idle(void);
/* The kernel's install for the service: the local handler for mode 1, else the general. */
void rtk_dec_install_handler(int mode);

#ifdef __cplusplus
}
#endif
#endif
