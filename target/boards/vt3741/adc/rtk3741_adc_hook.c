/* The ADC module's four interrupt sources as hook packages. */
#include "adc3741.h"
#include "rtk3741_hookpkg.h"

/* Each use of the macro gathers a source's acknowledge, pending, enable and disable functions in a
   constant table, from which RTK3741_HOOK_SOURCE defines the hook functions and the package
   getter. */
#define ADC_TP4_SOURCE(src)                                                                                  \
  static const rtk3741_hook_source source_##src = {adc_tp4_##src##_int_ack, adc_tp4_##src##_int_pending,     \
                                                   adc_tp4_##src##_int_enable, adc_tp4_##src##_int_disable}; \
  RTK3741_HOOK_SOURCE(rtk3741_adc_tp4_##src##_int, source_##src)

ADC_TP4_SOURCE(burst_start)
ADC_TP4_SOURCE(data_ready)
ADC_TP4_SOURCE(data_lost)
ADC_TP4_SOURCE(conv_trigger_ovfl)
