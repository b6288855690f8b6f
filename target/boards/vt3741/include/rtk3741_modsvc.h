/* The VT3741 kernel's handler installation and the services of the CAN module's serial
 * channels: these reach the CAN module's and the serial layer's drivers. */
#ifndef ZPR_RTK3741_MODSVC_H
#define ZPR_RTK3741_MODSVC_H

#include <stdint.h>

#include "rtk3741_fam.h"
#include "vtser.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The CAN module driver's: stores the slot's sub-interrupt handler, returns the previous. */
typedef void (*can_tp1_subint_handler)(uint32_t module_address, int number);
can_tp1_subint_handler can_tp1_subint_handler_install(uint32_t module_address, can_tp1_subint_handler handler);

void rtk_uart_tp1_callback_fcn_local(vtser_channel_struct *handle, int number);
void rtk_uart_tp1_idle_callback_fcn(vtser_channel_struct *handle, int number);
int rtk_uart_tp1_enable_fcn(int position, int service);
int rtk_uart_tp1_disable_fcn(int position, int service);
/* 1 when the channel cannot be opened. */
int rtk_uart_tp1_init_fcn(int service, int subentry, double sample_time);
/* Sub-entry e: channel 1 and bit e - 4 from 4 on, else channel 0 and bit e. */
void rtk3741_uart_subentry(int subentry, unsigned *channel, unsigned *bit);
void rtk3741_uart_family_set(void);

/* The previous handler, or null for a software service. */
rtk_vector_fcn rtk_install_service_vector(int service, rtk_vector_fcn handler);
void rtk_install_proper_int_handler(int service, int mode);
void rtk_trigger_interrupt(int service, int subentry);

/* Registers the unit's kernel entry (8198, "RTK3741", 4.1.0) below the kernel's and starts
 * the interval timer; 1 ok, 0 failure. */
int rtk_board_init(void);
/* The unit's kernel initialisation: rtk_board_init, the kernel's globals, the software
 * services 0, 24 and 65, then the services of the lines (rtk_init_predefined_services);
 * 1 ok, 0 failure. */
int rtk_initialize(void);

#ifdef __cplusplus
}
#endif
#endif
