/* The digital I/O block of the extended I/O FPGA application (fpga_dio_tp1_, at a block
 * address and an index with the caller's record): 40 channels on three ports (16, 16, 8).
 * Set-ups check their arguments, claim the channels for one function and return the ORed
 * error bits; reads, writes, updates and interrupt operations check nothing the hardware
 * would not, but never reach outside the record. */
#ifndef ZPR_FPGA_DIO_TP1_H
#define ZPR_FPGA_DIO_TP1_H

#include <stdint.h>

#include "zpr_sim_dio3741.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FPGA_DIO_TP1_MSG_MODULE 15
#define FPGA_DIO_TP1_INDICES 16

typedef struct dio_tp_params_struct {
  uint16_t out_function[40];
  uint16_t in_function[40];
  int32_t out_mode[40];
  int32_t in_mode[40];
  double out_clock[40];
  double in_clock[40];
  uint16_t in_pending[3];
  uint16_t out_pending[3];
  uint8_t in_int_mode[40];
  uint8_t out_int_mode[40];
  uint16_t channels;
  uint16_t ports;
} dio_tp_params_struct;

/* Error bits of the set-ups (also the message numbers). */
enum {
  FPGA_DIO_TP1_NOT_INITIALISED = 1,
  FPGA_DIO_TP1_PORT = 2,
  FPGA_DIO_TP1_CHANNEL = 4,
  FPGA_DIO_TP1_RANGE = 8,
  FPGA_DIO_TP1_PWM_MODE = 16,
  FPGA_DIO_TP1_SIDE = 32,
  FPGA_DIO_TP1_FREQ_MODE = 64,
  FPGA_DIO_TP1_CLAIMED = 128,
};
/* Updates and reads: a channel outside the record or a negative frequency writes nothing. */
#define FPGA_DIO_TP1_REFUSED (-1)

/* Channel functions. */
enum {
  DIO_TP_FREE = 0,
  DIO_TP_DIGIN = 1,
  DIO_TP_DIGOUT = 2,
  DIO_TP_PWM_IN = 3,
  DIO_TP_PWM_OUT = 4,
  DIO_TP_FREQ_IN = 5,
  DIO_TP_FREQ_OUT = 6,
};
enum { DIO_TP_SIDE_OUTPUT = 0, DIO_TP_SIDE_INPUT = 1 };

extern dio_tp_params_struct *FpgaDioTp1Params[FPGA_DIO_TP1_INDICES];
extern int FpgaDioTp1InitDone[FPGA_DIO_TP1_INDICES];
extern uint32_t fpga_dio_tp1_debug_word; /* bit 0: information messages, beside the board's */

int fpga_dio_tp1_init(uint32_t block, int index, dio_tp_params_struct *params);
int fpga_dio_tp1_max_channel_for_port_get(uint32_t block, int index, int port);
int fpga_dio_tp1_channel_cfg_set(uint32_t block, int index, int port, int channel, int side, int function);
int fpga_dio_tp1_multi_source_int_mode_set(uint32_t block, int index, int port, int channel, int side, int mode);
int fpga_dio_tp1_digin_init(uint32_t block, int index, int port, uint32_t mask);
uint16_t fpga_dio_tp1_digin_read(uint32_t block, int port, uint16_t mask);
uint16_t fpga_dio_tp1_digin_read16(uint32_t block, int port);
int fpga_dio_tp1_pwm2d_init(uint32_t block, int index, int port, uint32_t mask, int range, int mode);
int fpga_dio_tp1_f2d_init(uint32_t block, int index, int port, uint32_t mask, int range);
int fpga_dio_tp1_pwm2d_read(uint32_t block, int index, int port, int channel, double *frequency, double *duty);
double fpga_dio_tp1_f2d_read(uint32_t block, int index, int port, int channel);
int fpga_dio_tp1_digout_mode_set(uint32_t block, int index, int mode);
int fpga_dio_tp1_digout_init(uint32_t block, int index, int port, uint32_t mask, int high_side, int low_side);
void fpga_dio_tp1_digout_write(uint32_t block, int port, uint16_t mask, uint16_t value);
void fpga_dio_tp1_digout_write16(uint32_t block, int port, uint16_t value);
int fpga_dio_tp1_pwm_init(uint32_t block, int index, int port, uint32_t mask, int high_side, int low_side, int range,
                          int mode);
int fpga_dio_tp1_freq_init(uint32_t block, int index, int port, uint32_t mask, int high_side, int low_side, int range,
                           int mode);
int fpga_dio_tp1_pwm_update(uint32_t block, int index, int port, int channel, double period, double duty);
int fpga_dio_tp1_freq_update(uint32_t block, int index, int port, int channel, double frequency);
int fpga_dio_tp1_input_int_enable(uint32_t block, int index, int port, int channel);
int fpga_dio_tp1_input_int_disable(uint32_t block, int index, int port, int channel);
int fpga_dio_tp1_input_int_ack(uint32_t block, int index, int port);
int fpga_dio_tp1_input_int_pending(uint32_t block, int index, int port);
int fpga_dio_tp1_output_int_enable(uint32_t block, int index, int port, int channel);
int fpga_dio_tp1_output_int_disable(uint32_t block, int index, int port, int channel);
int fpga_dio_tp1_output_int_ack(uint32_t block, int index, int port);
int fpga_dio_tp1_output_int_pending(uint32_t block, int index, int port);

#ifdef __cplusplus
}
#endif
#endif
