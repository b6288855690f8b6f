/* The peripheral bus of a simulated VT3626 board and the base module's per-board object
 * behind it. Every slot answers with a 64-byte register window at 0x11000000 + slot x 64
 * (the id register at +0x3C; all ones everywhere when the slot is empty) and an 8 MiB
 * fast window at 0x08000000 + slot x 8 MiB, both reached only through the register
 * accessors. Without a board model, a slot's registers are plain words that all cores of
 * the board share, and its fast window reads 0. */
#ifndef ZPR_XPB_SIM_H
#define ZPR_XPB_SIM_H

#include <stdint.h>

#include "zpr_bus_desc.h"
#include "zpr_sim.h"
#include "../abi/zpr_basemod_abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIM_XPB_SLOT_BASE 0x11000000u
#define SIM_XPB_FAST_BASE 0x08000000u
#define SIM_XPB_ID_REG 0x3Cu

/* The per-board object (mapped at ZPR_BASEMOD_ADDR) and its core count. */
void *sim_basemod_object(void);
unsigned sim_basemod_cores(void);

/* Places a board (or, with SIM_XPB_EMPTY_ID and type -1, nothing) in a slot of this
 * board's bus, for every core. The type is what the scan found there. */
void sim_xpb_slot_set(unsigned slot, uint32_t id, int32_t type);
uint32_t sim_xpb_slot_id(unsigned slot);
/* The id register as a read sees it (an unstable board's bits 16-23 change between reads);
 * board models answer their id register with it. */
uint32_t sim_xpb_id_register(unsigned slot);
int32_t sim_xpb_slot_type(unsigned slot);

/* Slots whose board is set up outside the system (VT6222, VT6231): the board library marks
 * them initialised when it builds its base table. */
uint32_t sim_xpb_preset_slots(void);

/* A board model behind one slot's windows in this process (offsets within each window);
 * null ops leave that window to the plain behaviour. 0, or -1 for a bad slot. */
int sim_xpb_model_set(unsigned slot, const sim_device_ops *regs, const sim_device_ops *fast, void *ctx);
/* The model behind a slot, for tests that put their own in front of it. */
int sim_xpb_model_get(unsigned slot, const sim_device_ops **regs, const sim_device_ops **fast, void **ctx);

/* The bus scan's slot list (data block of registry entry 4097): 16 pairs {type, firmware
 * record}. Refresh writes it again from the slots (tests that change the bus). */
volatile uint32_t *sim_xpb_scanner_list(void);
void sim_xpb_scanner_refresh(void);

#ifdef __cplusplus
}
#endif
#endif
