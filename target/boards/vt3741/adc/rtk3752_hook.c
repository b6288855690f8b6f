/* The VT3752 module's interrupt sources as hook packages: the ADC block's four and the
 * digital I/O block's input and output sources, over the module layer's operations. */
#include "rtk3741_hookpkg.h"
#include "vt3752_int.h"

#define VT3752_SOURCE(stem, ops)                                                                                  \
  static void ops##_ack_(uint32_t module) { (void)ops##_int_ack(module); }                                        \
  static void ops##_enable_(uint32_t module, int c) { (void)ops##_int_enable(module, c); }                        \
  static void ops##_disable_(uint32_t module, int c) { (void)ops##_int_disable(module, c); }                      \
  static const rtk3741_hook_source ops##_source = {ops##_ack_, ops##_int_pending, ops##_enable_, ops##_disable_}; \
  RTK3741_HOOK_SOURCE(stem, ops##_source)

VT3752_SOURCE(rtk3752_adc_tp1_burst_start_int, adc_3752_tp1_burst_start)
VT3752_SOURCE(rtk3752_adc_tp1_data_ready_int, adc_3752_tp1_data_ready)
VT3752_SOURCE(rtk3752_adc_tp1_data_lost_int, adc_3752_tp1_data_lost)
VT3752_SOURCE(rtk3752_adc_tp1_conv_trigger_ovfl_int, adc_3752_tp1_conv_trigger_ovfl)
VT3752_SOURCE(rtk3752_dio_tp1_input_int, dio_3752_tp1_input)
VT3752_SOURCE(rtk3752_dio_tp1_output_int, dio_3752_tp1_output)
