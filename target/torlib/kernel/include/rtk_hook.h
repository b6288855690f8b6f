/* Interrupt hook packages of the I/O boards: the glue that lets the kernel treat each cause
 * behind one bus line (a UART event, a CAN slave's sub-interrupt, a timing channel) as an
 * entry of a sub-interrupt service linked to the line's entry of service 7. A package is
 * five functions; each board's member fills one. Who creates the sub-services and links
 * them (the model's generated set-up) lies outside; the kernel binds the default hooks of
 * the initialised boards when it defines its predefined services. */
#ifndef ZPR_RTK_HOOK_H
#define ZPR_RTK_HOOK_H

#include <stdint.h>

#include "rtk3626.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtk_hook_package {
  rtk_hook_fcn hook;      /* the bus line's handler in real-time mode (position in service 7) */
  rtk_hook_fcn idle_hook; /* the same in idle mode */
  rtk_entry_fcn enable;   /* (position in the sub-service, sub-service) */
  rtk_entry_fcn disable;
  int (*init)(int service, int cause); /* 0 */
} rtk_hook_package;

/* Fills the package of the board in the sub-entry's slot for its line and extension
 * (bits 7-10); 1, or 0 when there is none or the service is not 7. */
int rtk_hook_package_find(rtk_hook_package *package, int service, int subentry);

/* The bus driver's slave-interrupt handler of the entry's slot and line. */
void rtk_torlib_int_hook(int position);
/* A VT6430s line's default: the bus driver's handler when the channel is open, else the
 * entry's own countdown and task. */
void rtk6430s_torlib_int_hook(int position);
/* Hook-only entries of service 7 for every initialised board that has default hooks. */
int rtk_hook_bind_bus_lines(void);

/* Kernel's idle periods, counted at every entry into idle mode (the serial idle hooks
 * warn once per period). */
extern volatile uint32_t rtk_idle_period;

/* The members' filling functions. */
#define RTK_HOOK_GETTER(stem) rtk_hook_package *stem##_hook_package_get(rtk_hook_package *package)
RTK_HOOK_GETTER(rtk6430s_int);
RTK_HOOK_GETTER(rtk6420_int);
RTK_HOOK_GETTER(rtk6420_int_bb);
RTK_HOOK_GETTER(rtk6501_lenint);
RTK_HOOK_GETTER(rtk6511_chint);
RTK_HOOK_GETTER(rtk6402_lenint);
RTK_HOOK_GETTER(rtk6442_slaveint);
RTK_HOOK_GETTER(rtk6450_int);
RTK_HOOK_GETTER(rtk6230_canint);
RTK_HOOK_GETTER(rtk6230_serint);
RTK_HOOK_GETTER(rtk6421_int);
RTK_HOOK_GETTER(rtk6421_int_bb);
RTK_HOOK_GETTER(rtk6231_canint);
RTK_HOOK_GETTER(rtk6231_serint);
RTK_HOOK_GETTER(rtk6204_burst_start_int);
RTK_HOOK_GETTER(rtk6204_data_ready_int);
RTK_HOOK_GETTER(rtk6204_data_lost_int);
RTK_HOOK_GETTER(rtk6204_conv_trigger_ovfl_int);
RTK_HOOK_GETTER(rtk6222_canint);
RTK_HOOK_GETTER(rtk6222_serint);
#undef RTK_HOOK_GETTER

/* Saved edges of the VT6402 channels and interrupt lengths of the VT6501 channels, per
 * slot (one set for all boards would let a second board's disable overwrite the first's).
 * Rise mask: bit ch-1 the rising edge, bit 8+ch-1 that channel ch's edges were saved. */
extern uint32_t rtk6402_rise_mask[16], rtk6402_fall_mask[16];
extern int32_t rtk6501_intlen[16][16]; /* -1: none saved */

/* Serial members: the driver's sub-interrupt mask of a cause (1, 2, 4, 8; else 0). */
uint8_t rtk6430s_subint_2_mask(int cause);
uint8_t rtk6222_subint_2_mask(int cause);
uint8_t rtk6230_subint_2_mask(int cause);
uint8_t rtk6231_subint_2_mask(int cause);

/* Bound on the polls of a board register inside a hook (command taken, transmitter empty,
 * identification register) and on the passes over causes that stay pending. */
#define RTK_HOOK_POLLS 100000
#define RTK_HOOK_PASSES 64

#ifdef __cplusplus
}
#endif
#endif
