/* The VT3752 extended I/O module (an FPGA module running the extended I/O application):
 * the module check and its sub-interrupts, and the application's ADC block (8 channels at
 * + 0x2000) behind a per-module API that takes only the module address. Every failure is an
 * error message of message module 15 and the end of the application. */
#ifndef ZPR_VT3752_H
#define ZPR_VT3752_H

#include <stdint.h>

#include "adc3741.h"
#include "vt3752_int.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VT3752_MSG_MODULE 15
#define VT3752_APPL_ID_HIGH 0x887E8D6Bu
#define VT3752_APPL_ID_LOW 0x0053E456u
#define VT3752_CLASS 0x170u
#define VT3752_ADC_OFFSET 0x2000u
#define VT3752_DIO_OFFSET 0x4000u
#define VT3752_SUBINTS 8u
#define VT3752_SUBINT_FLAG_WORD 0x302u /* module + 0xC08 */
#define VT3752_SUBINT_ACK_WORD 0x304u  /* module + 0xC10 */

extern int Vt3752InitDone[16];
extern uint32_t Adc3752Tp1StartAddress[16], Dio3752Tp1StartAddress[16];
extern adc_tp_params_struct Adc3752Tp1Params[16];

/* The FPGA module base's application id (low from 0x710, high from 0x700). */
void fpga_tp1_get_appl_id(uint32_t module, uint32_t *low, uint32_t *high);

void vt_3752_init(uint32_t module);
void adc_3752_tp1_init(uint32_t module);
uint32_t adc_3752_tp1_addr_offset_get(uint32_t module);
uint32_t dio_3752_tp1_addr_offset_get(uint32_t module);

void adc_3752_tp1_conversion_trigger_source_set(uint32_t module, int channel, int source);
void adc_3752_tp1_timer_period_set(uint32_t module, int channel, double period);
void adc_3752_tp1_single_init(uint32_t module, int channel, int source, double period);
int adc_3752_tp1_channel_control(uint32_t module, uint16_t mask, int operation);
int adc_3752_tp1_sw_trigger(uint32_t module, uint32_t mask);
int adc_3752_tp1_data_ready(uint32_t module, int channel);
int adc_3752_tp1_single_new_read(uint32_t module, int channel, double *value);
int adc_3752_tp1_single_current_read(uint32_t module, int channel, int *ready, double *value);
/* The interrupt operations' enable, disable, acknowledge and pending are in vt3752_int.h. */
int adc_3752_tp1_burst_start_int_read(uint32_t module, uint16_t *status);
int adc_3752_tp1_data_ready_int_read(uint32_t module, uint16_t *status);
int adc_3752_tp1_data_lost_int_read(uint32_t module, uint16_t *status);
int adc_3752_tp1_conv_trigger_ovfl_int_read(uint32_t module, uint16_t *status);

#ifdef __cplusplus
}
#endif
#endif
