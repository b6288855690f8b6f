/* Analog, bit and timing I/O of the VT6230 engine HIL board, called by model code in every
 * step. Channels are 1-based; a channel outside the board's range does nothing, and so
 * does a call on a slot that was never initialised (set-up calls report it, -50). */
#ifndef ZPR_VT6230_IO_H
#define ZPR_VT6230_IO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT6230_DAC_MAX 0.999755859
#define VT6230_TIMING_CLOCK 20000000.0
#define VT6230_ADC_WAIT 100e-6 /* board time an ADC read waits for its conversion */

void vt6230_adc_start(uint32_t base, int groups);
void vt6230_adc_single_in(uint32_t base, int channel, double *value);
void vt6230_adc_block_init(uint32_t base, int count, const int *channels);
void vt6230_adc_block_start(uint32_t base);
void vt6230_adc_block_in(uint32_t base, double *values);
void vt6230_adc_block_in_fast(uint32_t base, double *values);
void vt6230_dac_out(uint32_t base, int channel, double value);
void vt6230_resistance_out(uint32_t base, int channel, double ohms);
void vt6230_digin_threshold_set(uint32_t base, double volts);
void vt6230_bit_io_in(uint32_t base, uint32_t *value);
void vt6230_bit_io_out(uint32_t base, uint32_t value);
void vt6230_bit_io_set(uint32_t base, uint32_t mask);
void vt6230_bit_io_clear(uint32_t base, uint32_t mask);
void vt6230_timing_out_mode_set(uint32_t base, int channel, int prescaler, int mode);
void vt6230_timing_in_mode_set(uint32_t base, int channel, int prescaler, int mode);
void vt6230_pwm_out(uint32_t base, int channel, double period, double duty);
void vt6230_pwm_in(uint32_t base, int channel, double *period, double *duty);
void vt6230_d2f(uint32_t base, int channel, double frequency);
void vt6230_f2d(uint32_t base, int channel, double *frequency);

#ifdef __cplusplus
}
#endif
#endif
