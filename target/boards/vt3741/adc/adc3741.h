/* The unit's analogue-input converter drivers: the ADC piggy-back module (adc_tp4_, type 16
 * variant 4; its failures end the application) and the converter block of the extended I/O
 * FPGA application (fpga_adc_tp1_, at a block address and an index; its failures are codes).
 * Channels count from 1. Burst reads take the capacity of the caller's array and move at most
 * that many values; they return how many they moved. */
#ifndef ZPR_ADC3741_H
#define ZPR_ADC3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ADC3741_MSG_MODULE 5

typedef struct adc_tp_params_struct {
  uint16_t burst_size[16];
  uint16_t defect_mask;
  struct {
    uint16_t pending, enabled;
  } irq[4];          /* burst start, data ready, data lost, conversion trigger overflow */
  uint16_t channels; /* the FPGA block's channel count (8 on the extended I/O module) */
} adc_tp_params_struct;

/* The FPGA block's codes. */
enum {
  FPGA_ADC_TP1_RESET_TIMEOUT = 101,
  FPGA_ADC_TP1_SELFTEST = 102,
  FPGA_ADC_TP1_CHANNEL_SELFTEST = 103,
  FPGA_ADC_TP1_DEFECT_CHANNEL = 104,
  FPGA_ADC_TP1_CHANNEL_RANGE = 105,
  FPGA_ADC_TP1_NOT_INITIALISED = 106,
  FPGA_ADC_TP1_BURST_MODE = 107,
  FPGA_ADC_TP1_TRIGGER = 108,
  FPGA_ADC_TP1_NOT_READY = 109, /* no data ready within 1 s of board time */
};

/* Channel control operations. */
enum { ADC_TP_CH_STOP = 0, ADC_TP_CH_RUN = 1, ADC_TP_CH_RESTART = 2, ADC_TP_CH_END_NOW = 3 };

extern adc_tp_params_struct *AdcTp4pp[16];
extern int InitDone[16];
extern adc_tp_params_struct *FpgaAdcTp1Params[16];
extern int FpgaAdcTp1InitDone[16];
extern uint32_t adc3741_debug_word; /* bit 0: information messages, beside the board's debug bit 0 */

/* The conversion timer's value for a period and the clamped burst size. */
uint32_t adc_tp_timer_value(double period);
uint16_t adc_tp_burst_size_value(int size);
/* The next pending channel of a mask (cleared), or 0. */
int adc_tp_next_pending(uint16_t *mask);

/* ---- ADC module ---------------------------------------------------------------------------- */

void adc_tp4_init(uint32_t module);
void adc_tp4_conversion_trigger_source_set(uint32_t module, int channel, int source);
void adc_tp4_timer_period_set(uint32_t module, int channel, double period);
void adc_tp4_burst_mode_set(uint32_t module, int channel, int mode);
void adc_tp4_burst_size_set(uint32_t module, int channel, int size);
void adc_tp4_burst_trigger_set(uint32_t module, int channel, int trigger);
void adc_tp4_channel_control(uint32_t module, uint16_t mask, int operation);
void adc_tp4_sw_trigger(uint32_t module, uint32_t mask);
void adc_tp4_no_of_converted_values_read(uint32_t module, int channel, int selector, uint16_t *count);
int adc_tp4_data_ready(uint32_t module, int channel);
void adc_tp4_single_init(uint32_t module, int channel, int source, double period);
void adc_tp4_single_new_read(uint32_t module, int channel, double *value);
void adc_tp4_single_current_read(uint32_t module, int channel, int *ready, double *value);
void adc_tp4_burst_init(uint32_t module, int channel, int mode, int size, int trigger, int source, double period);
int adc_tp4_burst_new_read(uint32_t module, int channel, uint16_t ack, uint16_t count, double *values,
                           unsigned capacity);
int adc_tp4_burst_current_read(uint32_t module, int channel, uint16_t ack, uint16_t count, int *ready, double *values,
                               unsigned capacity);
int adc_tp4_burst_immediate_read(uint32_t module, int channel, uint16_t *count, double *values, unsigned capacity);

#define ADC_TP4_INT_OPS(src)                                      \
  void adc_tp4_##src##_int_enable(uint32_t module, int channel);  \
  void adc_tp4_##src##_int_disable(uint32_t module, int channel); \
  void adc_tp4_##src##_int_ack(uint32_t module);                  \
  int adc_tp4_##src##_int_pending(uint32_t module);               \
  void adc_tp4_##src##_int_read(uint32_t module, uint16_t *status);
ADC_TP4_INT_OPS(burst_start)
ADC_TP4_INT_OPS(data_ready)
ADC_TP4_INT_OPS(data_lost)
ADC_TP4_INT_OPS(conv_trigger_ovfl)

/* ---- FPGA converter block ------------------------------------------------------------------ */

int fpga_adc_tp1_init(uint32_t block, int index, adc_tp_params_struct *params);
int fpga_adc_tp1_conversion_trigger_source_set(uint32_t block, int index, int channel, int source);
int fpga_adc_tp1_timer_period_set(uint32_t block, int index, int channel, double period);
int fpga_adc_tp1_burst_mode_set(uint32_t block, int index, int channel, int mode);
int fpga_adc_tp1_burst_size_set(uint32_t block, int index, int channel, int size);
int fpga_adc_tp1_burst_trigger_set(uint32_t block, int index, int channel, int trigger);
int fpga_adc_tp1_channel_control(uint32_t block, int index, uint16_t mask, int operation);
int fpga_adc_tp1_sw_trigger(uint32_t block, int index, uint32_t mask);
int fpga_adc_tp1_no_of_converted_values_read(uint32_t block, int index, int channel, int selector, uint16_t *count);
int fpga_adc_tp1_data_ready(uint32_t block, int index, int channel);
int fpga_adc_tp1_single_init(uint32_t block, int index, int channel, int source, double period);
int fpga_adc_tp1_single_new_read(uint32_t block, int index, int channel, double *value);
int fpga_adc_tp1_single_current_read(uint32_t block, int index, int channel, int *ready, double *value);
int fpga_adc_tp1_burst_init(uint32_t block, int index, int channel, int mode, int size, int trigger, int source,
                            double period);
/* The burst reads give the values moved in *moved (may be null) and return 0 or a code. */
int fpga_adc_tp1_burst_new_read(uint32_t block, int index, int channel, uint16_t ack, uint16_t count, double *values,
                                unsigned capacity, unsigned *moved);
int fpga_adc_tp1_burst_current_read(uint32_t block, int index, int channel, uint16_t ack, uint16_t count, int *ready,
                                    double *values, unsigned capacity, unsigned *moved);
int fpga_adc_tp1_burst_immediate_read(uint32_t block, int index, int channel, uint16_t *count, double *values,
                                      unsigned capacity);

#define FPGA_ADC_TP1_INT_OPS(src)                                               \
  int fpga_adc_tp1_##src##_int_enable(uint32_t block, int index, int channel);  \
  int fpga_adc_tp1_##src##_int_disable(uint32_t block, int index, int channel); \
  int fpga_adc_tp1_##src##_int_ack(uint32_t block, int index);                  \
  int fpga_adc_tp1_##src##_int_pending(uint32_t block, int index);              \
  int fpga_adc_tp1_##src##_int_read(uint32_t block, uint16_t *status);
FPGA_ADC_TP1_INT_OPS(burst_start)
FPGA_ADC_TP1_INT_OPS(data_ready)
FPGA_ADC_TP1_INT_OPS(data_lost)
FPGA_ADC_TP1_INT_OPS(conv_trigger_ovfl)

#ifdef __cplusplus
}
#endif
#endif
