/* The VT3741's ECU interface module as the simulator models it: dual-port memory behind the
 * slot's module window (word i at module + 4 x i, 0x8000 words and the banks above), with
 * no firmware of its own: the ECU's side is whoever writes the words (tests script it). */
#ifndef ZPR_SIM_ECU3741_H
#define ZPR_SIM_ECU3741_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_ECU3741_WORDS 0x8100u

/* At start: every slot of type 80 and variant 1 in the I/O configuration gets the model. */
void sim_ecu3741_start(void);
/* Plugs a cleared module into a slot: 0, or -1 for a bad slot or no memory. */
int sim_ecu3741_set(unsigned slot);
/* The module's words as the ECU side sees them (null for a slot without the model). */
volatile uint16_t *sim_ecu3741_dpm(unsigned slot);

/* Called after each access of the unit to a slot's module, so that the firmware of a unit
 * attached behind the module (a Rendix unit, its word w at the module's word 2w) answers as
 * it would between two accesses; null to stop. */
typedef void (*sim_ecu3741_observe_fn)(void *ctx, unsigned slot, uint32_t word, int write);
void sim_ecu3741_observe(sim_ecu3741_observe_fn fn, void *ctx);

/* The ECU raises the module's interrupt line: 0, or -1 for a slot without a line. */
int sim_ecu3741_raise(unsigned slot);

#ifdef __cplusplus
}
#endif
#endif
