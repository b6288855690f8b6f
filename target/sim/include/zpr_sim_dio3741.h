/* The digital I/O block of the extended I/O FPGA application (module + 0x4000): 40 channels
 * on three ports (16, 16, 8), named once for the model and the driver. Cells are 16 bits,
 * 8 bytes apart; a 32-bit register is its low half at the offset and its high half 8 further
 * on. Channel index h = 16 (port - 1) + channel - 1.
 *
 * The model: input levels come from a value, a square wave or a wired output channel;
 * counters run at 20 MHz / 2^(range - 1). Input edges with a non-zero interrupt mode set the
 * port's status bit and raise sub-interrupt 3 + port (4, 5, 6); output level changes raise
 * sub-interrupt 7. Interrupt modes (ours): 1 rising edges, 2 falling edges, 3 both. */
#ifndef ZPR_SIM_DIO3741_H
#define ZPR_SIM_DIO3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DIO3741_HIGH 8u
#define DIO3741_CHANNELS 40u
#define DIO3741_PORTS 3u
#define DIO3741_OUT_MODE 0x408u
#define DIO3741_FUNCTION(h) (0x500u + 8u * (uint32_t)(h))
#define DIO3741_FN_HIGH_SIDE 0x001u
#define DIO3741_FN_LOW_SIDE 0x002u
#define DIO3741_FN_DIGOUT 0x008u
#define DIO3741_FN_GENERATOR 0x010u
#define DIO3741_FN_MEASURE 0x400u
#define DIO3741_INT_CONTROL 0x800u
#define DIO3741_INT_CTRL_IN_MULTI 0x4u
#define DIO3741_INT_CTRL_OUT_MULTI 0x8u
#define DIO3741_IN_INT_MODE(k) (0x818u + 8u * (uint32_t)(k)) /* k = h / 8, bits 2 (h % 8) */
#define DIO3741_IN_INT_STATUS(p) (0x840u + 8u * ((uint32_t)(p)-1u))
#define DIO3741_OUT_INT_MODE(k) (0x858u + 8u * (uint32_t)(k))
#define DIO3741_OUT_INT_STATUS(p) (0x880u + 8u * ((uint32_t)(p)-1u))
#define DIO3741_IN_LEVELS(p) (0xA00u + 8u * ((uint32_t)(p)-1u))
#define DIO3741_OUT_LEVELS(p) (0xA20u + 8u * ((uint32_t)(p)-1u))
/* Ours: the output read-back at 0xA40 on, since 0xA30 is port 3's output levels. */
#define DIO3741_OUT_READBACK(p) (0xA40u + 8u * ((uint32_t)(p)-1u))
#define DIO3741_MEASURE_SETUP(h) (0xB00u + 8u * (uint32_t)(h))
#define DIO3741_GEN_SETUP(h) (0xC40u + 8u * (uint32_t)(h))
#define DIO3741_SETUP_RANGE 0x0Fu /* range - 1 */
#define DIO3741_SETUP_PWM_MODE 0x10u
#define DIO3741_SETUP_FREQUENCY 0x20u
#define DIO3741_RESULT(h) (0x1100u + 16u * (uint32_t)(h))
#define DIO3741_GENERATOR(h) (0x1380u + 16u * (uint32_t)(h))
#define DIO3741_PERIOD_MASK 0x1FFFFFu
#define DIO3741_STATIC_LOW 0x80000000u
#define DIO3741_STATIC_HIGH 0x40000000u
/* Ours: the block's sub-interrupt words; the block sets flag bits and the unit clears them
 * by writing them back (as the converter's). */
#define DIO3741_SUBINT_ACK 0x7F0u
#define DIO3741_SUBINT_FLAG 0x7F8u
#define DIO3741_BASE_HZ 20000000.0
#define DIO3741_SUBINT_OUTPUT 7u

static inline unsigned dio3741_index(unsigned port, unsigned channel) { return 16u * (port - 1u) + channel - 1u; }

/* ---- the model (simulator side) -------------------------------------------------------- */

enum { SIM_DIO_LEVEL = 0, SIM_DIO_SQUARE = 1, SIM_DIO_WIRE = 2 };
/* An input channel's signal: a level (a = 0 or 1); a square wave of period a seconds, high
 * for the fraction b of it from phase c seconds; or the output channel index `from`. */
struct sim_dio_input {
  int kind;
  double a, b, c;
  unsigned from;
};

/* Plugs a block into a slot at `base` from the module address (0x4000 as the extended I/O
 * application places it); registers cleared, inputs low. 0, or -1. */
int sim_dio3741_set(unsigned slot, uint32_t base);
void sim_dio3741_remove(unsigned slot);
/* The block's access functions, for a module model that embeds it; null when none. */
struct sim_vt3741_module_ops;
const struct sim_vt3741_module_ops *sim_dio3741_ops(unsigned slot, void **ctx);
/* Input signal of channel index h (0-39); edges it makes at once raise what they raise. */
int sim_dio3741_input(unsigned slot, unsigned h, const struct sim_dio_input *in);
/* The level channel index h drives now (0/1), and its generator value. */
int sim_dio3741_output(unsigned slot, unsigned h);
uint32_t sim_dio3741_generator(unsigned slot, unsigned h);
/* "slot:h:level:v", "slot:h:square:period:duty:phase", "slot:h:wire:from"[,...]; 0 or -1. */
int sim_dio3741_inputs(const char *text);

#ifdef __cplusplus
}
#endif
#endif
