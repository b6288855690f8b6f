/* The VT3752 module's digital I/O block (16 channels on one port at + 0x4000) behind the
 * per-module API: set-ups whose failures end the application (message 401), and reads,
 * writes, updates and interrupt operations passed to the block on port 1. */
#ifndef ZPR_VT3752_DIO_H
#define ZPR_VT3752_DIO_H

#include <stdint.h>

#include "fpga_dio_tp1.h"
#include "vt3752_int.h"

#ifdef __cplusplus
extern "C" {
#endif

extern dio_tp_params_struct Dio3752Tp1Params[16];

void dio_3752_tp1_init(uint32_t module);
void dio_3752_tp1_int_mode_set(uint32_t module, int channel, int side, int mode);
void dio_3752_tp1_digin_init(uint32_t module, uint32_t mask);
void dio_3752_tp1_pwm2d_init(uint32_t module, uint32_t mask, int range, int mode);
void dio_3752_tp1_f2d_init(uint32_t module, uint32_t mask, int range);
void dio_3752_tp1_digout_mode_set(uint32_t module, int mode);
void dio_3752_tp1_digout_init(uint32_t module, uint32_t mask, int high_side, int low_side);
void dio_3752_tp1_pwm_init(uint32_t module, uint32_t mask, int high_side, int low_side, int range, int mode);
void dio_3752_tp1_freq_init(uint32_t module, uint32_t mask, int high_side, int low_side, int range, int mode);

uint16_t dio_3752_tp1_digin_read(uint32_t module, uint16_t mask);
uint16_t dio_3752_tp1_digin_read16(uint32_t module);
int dio_3752_tp1_pwm2d_read(uint32_t module, int channel, double *frequency, double *duty);
double dio_3752_tp1_f2d_read(uint32_t module, int channel);
void dio_3752_tp1_digout_write(uint32_t module, uint16_t mask, uint16_t value);
void dio_3752_tp1_digout_write16(uint32_t module, uint16_t value);
int dio_3752_tp1_pwm_update(uint32_t module, int channel, double period, double duty);
int dio_3752_tp1_freq_update(uint32_t module, int channel, double frequency);
/* The interrupt operations (enable, disable, acknowledge, pending) are in vt3752_int.h. */

#ifdef __cplusplus
}
#endif
#endif
