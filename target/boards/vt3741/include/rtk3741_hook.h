/* The VT3741 kernel's choice of a module source's hook package (ADC tp4 and the VT3752
 * I/O module), and the links a binding through one writes. */
#ifndef ZPR_RTK3741_HOOK_H
#define ZPR_RTK3741_HOOK_H

#include "rtk3741_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtk_hook_package {
  rtk_hook_fcn hook, idle_hook;
  rtk_entry_fcn enable_fcn, disable_fcn;
  rtk_init_fcn init_fcn;
} rtk_hook_package;

/* The getters of the module sources (their drivers'). */
void rtk3741_adc_tp4_burst_start_int_hook_package_get(rtk_hook_package *p);
void rtk3741_adc_tp4_data_ready_int_hook_package_get(rtk_hook_package *p);
void rtk3741_adc_tp4_data_lost_int_hook_package_get(rtk_hook_package *p);
void rtk3741_adc_tp4_conv_trigger_ovfl_int_hook_package_get(rtk_hook_package *p);
void rtk3752_adc_tp1_burst_start_int_hook_package_get(rtk_hook_package *p);
void rtk3752_adc_tp1_data_ready_int_hook_package_get(rtk_hook_package *p);
void rtk3752_adc_tp1_data_lost_int_hook_package_get(rtk_hook_package *p);
void rtk3752_adc_tp1_conv_trigger_ovfl_int_hook_package_get(rtk_hook_package *p);
void rtk3752_dio_tp1_input_int_hook_package_get(rtk_hook_package *p);
void rtk3752_dio_tp1_output_int_hook_package_get(rtk_hook_package *p);

/* 1 and the package filled for a board service (3 to 21, 23) and interrupt type, else 0. */
int rtk_hook_package_find(rtk_hook_package *p, int service, int type);
/* After a package was found: the board service's entry names the hooked service, and the
 * hooked service names the board service as its parent. */
void rtk3741_hook_link(int board_position, int hooked_service, int board_service);

#ifdef __cplusplus
}
#endif
#endif
