/* What the two converter drivers share: register access at a converter address and the
 * operations that do not differ between them. */
#ifndef ZPR_ADCCONV_H
#define ZPR_ADCCONV_H

#include <stdint.h>

#include "adc3741.h"
#include "zpr_sim_adc3741.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Debug bit 0: the board's (when the image has the board initialisation) or the drivers' own. */
int adcconv_debug(void);

uint32_t adcconv_rd(uint32_t conv, uint32_t off);
void adcconv_wr(uint32_t conv, uint32_t off, uint32_t value);
uint32_t adcconv_rd32(uint32_t conv, uint32_t off);
void adcconv_wr32(uint32_t conv, uint32_t off, uint32_t value); /* high half, then low */
static inline uint32_t adcconv_ch(int channel, uint32_t reg) { return ADCCONV_CHANNEL((uint32_t)channel) + reg; }
static inline int adcconv_in_range(int channel) { return channel >= 1 && channel <= (int)ADCCONV_CHANNELS; }

/* 0 when the reset handshake ended ready, 1 on a time-out or another value (1 s of board time). */
int adcconv_reset(uint32_t conv);
/* 0 when the self-test passed within 1 s; else the status read last (bit 0 clear). */
uint32_t adcconv_selftest(uint32_t conv);
/* 1 when the channel's data-ready bit set within 1 s of board time. */
int adcconv_wait_ready(uint32_t conv, int channel);

void adcconv_channel_control(uint32_t conv, uint16_t mask, int operation);
void adcconv_source_set(uint32_t conv, int channel, int source);
void adcconv_timer_set(uint32_t conv, int channel, double period);
void adcconv_burst_mode_set(uint32_t conv, int channel, int mode);
void adcconv_burst_size_set(uint32_t conv, int channel, int size, adc_tp_params_struct *p);
void adcconv_burst_trigger_set(uint32_t conv, int channel, int trigger);
void adcconv_single_init(uint32_t conv, int channel, int source, double period, adc_tp_params_struct *p);
void adcconv_burst_init(uint32_t conv, int channel, int mode, int size, int trigger, int source, double period,
                        adc_tp_params_struct *p);
double adcconv_value(uint32_t raw);
/* Acknowledge value written, then up to capacity of count values (0xFFFF: the burst size
 * register) from the FIFO; how many were moved. */
unsigned adcconv_burst_take(uint32_t conv, int channel, uint16_t ack, uint16_t count, double *values,
                            unsigned capacity);
/* After the immediate end and data ready: the count, acknowledge 0, up to capacity values. */
unsigned adcconv_immediate_take(uint32_t conv, int channel, uint16_t *count, double *values, unsigned capacity);

void adcconv_int_switch(uint32_t conv, unsigned source, int channel, adc_tp_params_struct *p, int on);
void adcconv_int_ack(uint32_t conv, unsigned source, adc_tp_params_struct *p);
int adcconv_int_pending(unsigned source, adc_tp_params_struct *p);

#ifdef __cplusplus
}
#endif
#endif
