/* The VT3741's interrupt source families: the board timer, the bypass Ethernet line and
 * the service packages 0 to 3 (plain line, one sub-interrupt receiver, two receivers,
 * word-based receiver), and the callbacks of the CAN module and its serial channels. */
#ifndef ZPR_RTK3741_FAM_H
#define ZPR_RTK3741_FAM_H

#include <stdint.h>

#include "rtk3741_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Per slot the interrupt line of its module, recorded by the module drivers. */
extern uint16_t vt3741_module_descriptor_table[16];

void rtk_timer_handler_local(void);
void rtk_timer_handler_idle(void);
int rtk_timer_enable_fcn(int position, int service);
int rtk_timer_disable_fcn(int position, int service);
int rtk_timer_init_fcn(int service, int subentry, double sample_time);

void rtk_byp_eth_handler_local(void);
void rtk_byp_eth_handler_idle(void);
int rtk_byp_eth_enable_fcn(int position, int service);
int rtk_byp_eth_disable_fcn(int position, int service);
int rtk_init_byp_eth_int(int service, int subentry, double sample_time);

void rtk_extint_handler_local(void);
void rtk_extint_handler_idle(void);
int rtk_extint_enable_fcn(int position, int service);
int rtk_extint_disable_fcn(int position, int service);
int rtk_extint_init_fcn(int service, int subentry, double sample_time);

void rtk_generic_handler_local(void);
void rtk_generic_handler_idle(void);
int rtk_generic_enable_fcn(int position, int service);
int rtk_generic_disable_fcn(int position, int service);
int rtk_generic_init_fcn(int service, int subentry, double sample_time);

void rtk_generic_user_handler_local(void);
void rtk_generic_user_handler_idle(void);
int rtk_generic_user_enable_fcn(int position, int service);
int rtk_generic_user_disable_fcn(int position, int service);
int rtk_generic_user_init_fcn(int service, int subentry, double sample_time);

void rtk_ecu_handler_local(void);
void rtk_ecu_handler_idle(void);
int rtk_ecu_enable_fcn(int position, int service);
int rtk_ecu_disable_fcn(int position, int service);
int rtk_ecu_init_fcn(int service, int subentry, double sample_time);

void rtk_can_tp1_callback_fcn_local(uint32_t module_address, int number);
void rtk_can_tp1_idle_callback_fcn(uint32_t module_address, int number);
int rtk_can_tp1_enable_fcn(int position, int service);
int rtk_can_tp1_disable_fcn(int position, int service);
int rtk_can_tp1_init_fcn(int service, int subentry, double sample_time);

/* The interval timer's enable function (service 1): re-arms the entry's events that fell
 * behind at least two periods after their old due time and not behind the counter. */
int rtk_interval_enable_fcn(int position, int service);

/* Defines packages 0, 1, 3 and 2; 1 ok, 0 at the first failure. */
int rtk_init_service_packages(void);
/* Sets the decrementer (the kernel's tick service), bypass Ethernet and CAN families for
 * the predefined services. */
void rtk3741_families_set(void);
/* The line's owning service and its mapping position, as the handler installation sets
 * them. */
void rtk3741_line_owner_set(unsigned line, int service);

#ifdef __cplusplus
}
#endif
#endif
