/* The VT3752 extended I/O module's interrupt operations as its layer gives them (module
 * address first; the ADC block's four sources and the digital I/O block's input and output
 * sources on port 1), for the hook packages. */
#ifndef ZPR_VT3752_INT_H
#define ZPR_VT3752_INT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT3752_INT_OPS(stem)                            \
  int stem##_int_enable(uint32_t module, int channel);  \
  int stem##_int_disable(uint32_t module, int channel); \
  int stem##_int_ack(uint32_t module);                  \
  int stem##_int_pending(uint32_t module);
VT3752_INT_OPS(adc_3752_tp1_burst_start)
VT3752_INT_OPS(adc_3752_tp1_data_ready)
VT3752_INT_OPS(adc_3752_tp1_data_lost)
VT3752_INT_OPS(adc_3752_tp1_conv_trigger_ovfl)
VT3752_INT_OPS(dio_3752_tp1_input)
VT3752_INT_OPS(dio_3752_tp1_output)
#undef VT3752_INT_OPS

#ifdef __cplusplus
}
#endif
#endif
