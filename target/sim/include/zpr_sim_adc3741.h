/* The analogue-input converter of the VT3741's ADC piggy-back module (type 16, variant 4),
 * also built into the extended I/O FPGA application at module + 0x2000. Registers are 16-bit
 * cells 8 bytes apart (a 32-bit register: low half at its offset, high half 8 further on),
 * named once here for the model and both drivers.
 *
 * A channel enabled with burst mode 1 starts its burst at once, with mode 0 at the next
 * software trigger. Within a burst, conversion source 2 converts every timer period from the
 * burst start, any other source once per software trigger. A burst is full at its size: data
 * ready sets and the values wait in the FIFO until the burst acknowledge cell is written,
 * which starts the next burst (mode 1) or arms the trigger again (mode 0). A conversion due
 * while the burst is full is lost (data lost); a software trigger then is an overflow. Reading
 * the last value of a size-1 burst acknowledges it. Inputs are waveforms per channel sampled
 * at the conversion instant on the board clock. */
#ifndef ZPR_SIM_ADC3741_H
#define ZPR_SIM_ADC3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ADCCONV_RESET 0x018u
#define ADCCONV_ENABLE 0x280u
#define ADCCONV_SW_TRIGGER 0x290u
#define ADCCONV_SELFTEST 0x2A0u
#define ADCCONV_SUBINT_ACK 0x2F0u  /* word index 188 */
#define ADCCONV_SUBINT_FLAG 0x2F8u /* word index 190 */
#define ADCCONV_SUBINT_ACK_WORD 188u
#define ADCCONV_SUBINT_FLAG_WORD 190u
#define ADCCONV_HIGH 8u /* the high half of a 32-bit register */
/* Interrupt source k (0 burst start, 1 data ready, 2 data lost, 3 trigger overflow). */
#define ADCCONV_INT_SOURCES 4u
static inline uint32_t adcconv_int_enable(unsigned k) {
  return k == 0 ? 0x308u : k == 1 ? 0x328u : k == 2 ? 0x350u : 0x378u;
}
static inline uint32_t adcconv_int_status(unsigned k) {
  return k == 0 ? 0x310u : k == 1 ? 0x330u : k == 2 ? 0x360u : 0x380u;
}
#define ADCCONV_CHANNEL(c) (0x780u + 0x80u * (uint32_t)(c)) /* c from 1 */
#define ADCCONV_CH_CONTROL 0x00u
#define ADCCONV_CH_TIMER 0x10u
#define ADCCONV_CH_SIZE 0x20u
#define ADCCONV_CH_COUNT 0x28u
#define ADCCONV_CH_COUNT2 0x30u
#define ADCCONV_CH_READY 0x38u
#define ADCCONV_CH_LAST 0x40u
#define ADCCONV_CH_BURST_ACK 0x70u
#define ADCCONV_CH_FIFO 0x78u
#define ADCCONV_CTRL_BURST_TRIGGER 0x0000Fu
#define ADCCONV_CTRL_SOURCE 0x00F00u
#define ADCCONV_CTRL_BURST_MODE 0x10000u
#define ADCCONV_SOURCE_TIMER 2u
#define ADCCONV_SELFTEST_PASSED 0x1u
#define ADCCONV_SELFTEST_CONVERTER 0xFFF8u /* bits 3-15 */
/* The reset handshake: the cell reads "running" once after 1 is written, then "ready". */
#define ADCCONV_RESET_RUNNING 0x5A01u
#define ADCCONV_RESET_READY 0x5AA5u
#define ADCCONV_CHANNELS 16u
#define ADCCONV_FIFO 8192u
#define ADCCONV_TIMER_MAX 0x7FFFFFFu
#define ADCCONV_TIMER_HZ 100000000.0 /* the timer counts 10 ns */

enum { SIM_ADC_CONSTANT = 0, SIM_ADC_RAMP = 1, SIM_ADC_SINE = 2, SIM_ADC_SAMPLES = 3 };
/* Fraction of full scale (0 to 1) at board time t seconds, clipped:
 * constant a; ramp a + b t; sine a + b sin(2 pi c t); samples: a file of one value per line,
 * taken at rate c per second from t = 0, the last held (a, b unused). */
struct sim_adc_wave {
  int kind;
  double a, b, c;
  const char *file;
};

/* Faults: the reset cell never reads ready / reads another value, self-test never passes,
 * converter error bits (3-15) and failed channels (bit c - 1) in the self-test status. */
struct sim_adc3741_faults {
  uint32_t reset_stuck, reset_wrong, selftest_stuck;
  uint32_t converter_errors, failed_channels;
};

/* Plugs a converter into a slot at `base` from the module address (0: the ADC module,
 * 0x2000: as the extended I/O application places it), registers cleared, inputs 0. 0, or -1.
 * Its sub-interrupt k sets bit k of the flag word (written-back bits clear) and raises the
 * slot's first line. */
int sim_adc3741_set(unsigned slot, uint32_t base, const struct sim_adc3741_faults *faults);
/* The converter's access functions as set on a slot, for a module model that embeds it
 * (its frame attached to the slot in the converter's place forwards the block's offsets);
 * null when the slot has none. */
struct sim_vt3741_module_ops;
const struct sim_vt3741_module_ops *sim_adc3741_ops(unsigned slot, void **ctx);
/* At start: every slot of type 16 and variant 4 gets a converter, with waveforms from
 * ZPR_SIM_ADC3741 (as sim_adc3741_waves takes them). */
void sim_adc3741_start(void);
/* Waveforms "slot:channel:kind:a:b:c[,...]" (kind constant, ramp or sine) or
 * "slot:channel:samples:rate:path"; 0, or -1 when an entry was not taken. */
int sim_adc3741_waves(const char *text);
int sim_adc3741_wave(unsigned slot, unsigned channel, const struct sim_adc_wave *w);
/* Board times (ns) of channel c's conversions since its last enable, oldest first (the
 * last 8192) and how many there were. */
unsigned sim_adc3741_conversions(unsigned slot, unsigned channel, uint64_t *out, unsigned max);
/* The raw value the channel's input gives at board time ns. */
uint16_t sim_adc3741_sample(unsigned slot, unsigned channel, uint64_t ns);
/* Raises interrupt source k of channel c as the converter would (status bit, then the
 * sub-interrupt when enabled). */
void sim_adc3741_event(unsigned slot, unsigned source, unsigned channel);

#ifdef __cplusplus
}
#endif
#endif
