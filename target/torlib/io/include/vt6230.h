/* The engine HIL board VT6230 (bus type 29, id 0xED00 in the upper half): set-up, register
 * map, per-slot state, slave DSP (application load, semaphores, parameter exchange) and the
 * analog, bit and timing I/O. Board words are at B + offset; the register block at
 * B + VT6230_REGS. */
#ifndef ZPR_VT6230_H
#define ZPR_VT6230_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VT6230_ID 0xED000000u
#define VT6230_TYPE 29
#define VT6230_VCM_ID 12296

/* Board memory. */
#define VT6230_POSITION_TABLE 0x000000u
#define VT6230_WINDOW_TABLE_LOW 0x008000u
#define VT6230_WINDOW_TABLE_HIGH 0x010000u
#define VT6230_CRANK_TABLE(t) (0x040000u + 0x8000u * ((t)-1u))
#define VT6230_CAM1_TABLE(t) (0x080000u + 0x8000u * ((t)-1u))
#define VT6230_CAM2_TABLE(t) (0x0C0000u + 0x8000u * ((t)-1u))
#define VT6230_CAN_CLEAR 0x100000u /* 4094 words cleared */
#define VT6230_CAN_SET 0x140000u   /* 8 words set to 0x10000 */
#define VT6230_DSP_MEMORY 0x180000u
#define VT6230_DSP_WORDS 16384u
#define VT6230_DSP_SEMAPHORE(k) (0x1C0000u + 4u * ((k)-1u))
#define VT6230_REGS 0x200000u

/* DSP words. */
#define VT6230_DSP_SPEED1 0x3FFBu
#define VT6230_DSP_SPEED2 0x3FFCu
#define VT6230_DSP_SPEED3 0x3FFDu
#define VT6230_DSP_ERROR 0x3FFEu
#define VT6230_DSP_INTERRUPT 0x3FFFu
#define VT6230_DSP_IMAGE_WORDS 16382u       /* an image stops below the error word */
#define VT6230_DSP_START_MARKER 0x57A2D5A5u /* replaced by the application when it runs */
#define VT6230_SEM_RELEASED 0x10000u
#define VT6230_SEM_GLOBAL 8

/* Registers (offsets within the register block). */
#define VT6230_MODE 0x0Cu
#define VT6230_MODE_APU_RUN (1u << 3)
#define VT6230_MODE_BOARD (1u << 13)
#define VT6230_MODE_BIT22 (1u << 22)
#define VT6230_MODE_DIGOUT (1u << 26)
#define VT6230_MODE_DIGWFORM (1u << 27)
#define VT6230_MODE_DSP_RUN (1u << 28)
#define VT6230_MODE_TRANSFORMER (1u << 29)
#define VT6230_APU_POSITION 0x10u
#define VT6230_APU_VELOCITY 0x14u
#define VT6230_FIFO_IGNITION 0x20u
#define VT6230_FIFO_INJECTION 0x24u
#define VT6230_ADC_START 0x28u
#define VT6230_BIT_IO 0x2Cu
#define VT6230_CAPTURE 0x34u
#define VT6230_CAM_PHASE 0x38u
#define VT6230_ADC_RESULT(c) (0xC0u + 4u * (((c)-1u) >> 1))
#define VT6230_TIMING_OUT(c) (0xFCu + 4u * (c))
#define VT6230_TIMING_IN(c) (0x13Cu + 4u * (c))
#define VT6230_IN_PRESCALER 0x160u
#define VT6230_OUT_PRESCALER 0x164u
#define VT6230_EXTENDED 0x168u
#define VT6230_EXTENDED_ON (1u << 28)
#define VT6230_LEVELS 0x178u
#define VT6230_REVISION 0x17Cu
#define VT6230_DAC(c) (0x23Cu + 4u * (c))
#define VT6230_CRANK_AMPL 0x270u
#define VT6230_CAM1_AMPL 0x274u
#define VT6230_CAM2_AMPL 0x278u
#define VT6230_THRESHOLD 0x27Cu
#define VT6230_RESISTANCE(c) (0x27Cu + 4u * (c))
#define VT6230_UART 0x2A0u

/* A capture channel record: the FIFO view (32 values with their edges) and the capture
 * view (start and end values in two halves of 8: one being filled, one completed). */
typedef struct vt6230_capture_record {
  int32_t fifo_values[32];
  int32_t fifo_edges[32];
  int32_t start[16], end[16];
  int32_t full, overflow;
  int32_t fifo_read, write;
  int32_t fill_base, done_base;
  int32_t pulses, done_pulses, limit, active;
} vt6230_capture_record;

/* An event ring filled from a board FIFO. */
typedef struct vt6230_ring {
  uint32_t words[128];
  int32_t write, read;
} vt6230_ring;

enum { VT6230_IGN_CAPTURE, VT6230_IGN_FIFO, VT6230_INJ_CAPTURE, VT6230_INJ_FIFO };

/* Per-slot driver state, allocated at the slot's first initialisation and kept. */
typedef struct vt6230_state {
  int32_t out_prescaler[6];
  double out_clock[6];
  int32_t out_mode[6];
  int32_t in_prescaler[8];
  double in_clock[8];
  int32_t adc_groups;
  int32_t adc_block_code, adc_block_count, adc_block_channels[16];
  int32_t speed_calls;
  int32_t extended;
  int32_t time_capture[3];
  int32_t capture_extended[3]; /* ignition, aux 1, aux 2 */
  double unit[4];              /* injection, ignition, aux 1, aux 2 */
  int32_t adc_warned;
  vt6230_capture_record records[4][8];
  vt6230_ring rings[4];
} vt6230_state;

extern vt6230_state *vt6230_pp[16];
extern const uint32_t *vt6230_appl_ptr;

void vt6230_init(uint32_t base);
void vt6230_mode_set(uint32_t base, uint32_t mode);
void vt6230_digout_mode_set(uint32_t base, uint32_t mode);
void vt6230_digwform_mode_set(uint32_t base, uint32_t mode);
void vt6230_apu_transformer_mode_set(uint32_t base, uint32_t mode);

/* Slave DSP. Run-time exchanges give 1 without touching anything when the DSP holds the
 * semaphore, else 0. */
void vt6230_slave_dsp_appl_load(uint32_t base, const uint32_t *image);
int vt6230_slave_dsp_sem_req(uint32_t base, int k);
void vt6230_slave_dsp_sem_rel(uint32_t base, int k);
int vt6230_slave_dsp_read(uint32_t base, int k, uint32_t word, uint32_t *value);
int vt6230_slave_dsp_write(uint32_t base, int k, uint32_t word, uint32_t value);
int vt6230_slave_dsp_block_read(uint32_t base, int k, uint32_t first, uint32_t count, uint32_t *values);
int vt6230_slave_dsp_block_write(uint32_t base, int k, uint32_t first, uint32_t count, const uint32_t *values);
void vt6230_slave_dsp_read_direct(uint32_t base, uint32_t word, uint32_t *value);
void vt6230_slave_dsp_write_direct(uint32_t base, uint32_t word, const uint32_t *value);
void vt6230_slave_dsp_block_read_di(uint32_t base, uint32_t first, uint32_t count, uint32_t *values);
void vt6230_slave_dsp_block_write_di(uint32_t base, uint32_t first, uint32_t count, const uint32_t *values);
void vt6230_slave_dsp_interrupt_set(uint32_t base, const uint32_t *value);
int vt6230_slave_dsp_error(uint32_t base, uint32_t *value);
int vt6230_slave_dsp_signal_enable(uint32_t base, uint32_t mask);
int vt6230_slave_dsp_channel_enable(uint32_t base, int channel, uint32_t on);
void vt6230_slave_dsp_knock_init(uint32_t base, int n, const double *p1, const double *p2, const double *p3,
                                 double *start, double *width, const uint32_t *words);
int vt6230_slave_dsp_knock_update(uint32_t base, int channel, double p1, double p2, double p3, double start,
                                  double width, const uint32_t *words);
int vt6230_slave_dsp_knock_noise(uint32_t base, int channel, double level);
void vt6230_slave_dsp_wheel_init(uint32_t base, const double *p1, const double *p2, const double *pulses,
                                 const double *factor);
int vt6230_slave_dsp_wheel_update(uint32_t base, int channel, double p1, double p2, double pulses, double factor);
void vt6230_slave_dsp_speedchk(uint32_t base, double *out);

/* Shared by the driver's files: the slot's state, the checked-function rule (1: go on),
 * register and DSP word access. */
unsigned vt6230_slot(uint32_t base);
vt6230_state *vt6230_state_of(uint32_t base);
int vt6230_checked(uint32_t base, const char *function);
uint32_t vt6230_reg_read(uint32_t base, uint32_t reg);
void vt6230_reg_write(uint32_t base, uint32_t reg, uint32_t value);
void vt6230_reg_change(uint32_t base, uint32_t reg, uint32_t clear, uint32_t set);

#ifdef __cplusplus
}
#endif
#endif
