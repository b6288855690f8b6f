/* The register emulator of a simulated VT3626 (revision 3.3.12 and newer): a control word
 * at 0x12800000 (bit s: slot s emulated, bit 16: emulation on) and eight data words per
 * slot at 0x12C00000 + slot x 32. While a slot is emulated, its register window answers
 * word (offset >> 2) & 7 of its data (the id register, +0x3C, is word 7) and swallows
 * writes. Both live in the base-module object: every core of the board sees one emulator. */
#ifndef ZPR_XPB_EMUL_H
#define ZPR_XPB_EMUL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_EMULATOR_CONTROL 0x12800000u
#define SIM_EMULATOR_DATA 0x12C00000u
#define SIM_EMULATOR_GLOBAL (1u << 16)

uint32_t sim_xpb_emulator_control(void);
int sim_xpb_slot_emulated(unsigned slot);
/* The slot window asks these first: 1 when the emulator answered. */
int sim_xpb_emulated_read(unsigned slot, uint32_t reg, uint32_t *value);
int sim_xpb_emulated_write(unsigned slot);
void sim_xpb_emulator_start(void);

#ifdef __cplusplus
}
#endif
#endif
