/* The part of the custom bus configuration, register emulation and virtual boards that
 * the base table, the bus print and the core clean-up rely on. Building a table from a
 * model's custom configuration is not part of the library yet: the check below never
 * finds one, so the table always follows the bus scan. */
#ifndef ZPR_VTXPB_VIRTUAL_H
#define ZPR_VTXPB_VIRTUAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPB_EMULATOR_CONTROL 0x12800000u /* bit s: slot s emulated; bit 16: globally on */
#define XPB_EMULATOR_GLOBAL (1u << 16)
#define XPB_VIRTUAL_BOARDS_MAX 200
#define XPB_BOARD_VCM_ID 3626 /* the processor board; its version is the revision */

extern uint32_t xpb_virtual_boards;        /* bit per emulated slot */
/* Per type: bit number - 1 for each virtual board of that type its driver set up. */
extern uint16_t xpb_virtual_board_init[42];
/* In creation order: core id << 16 | type << 8 | (number - 1) << 4 | slot; 0 ends it. */
extern uint32_t xpb_slot_virtual_board_info[XPB_VIRTUAL_BOARDS_MAX];

int xpb_check_custom_entries(void);  /* 0 with a usable custom configuration; here -1 */
int xpb_emulator_is_available(void); /* processor board 3.3.12 and newer */
void xpb_emulator_global_enable(void);
void xpb_emulator_global_disable(void);
void xpb_emulator_enable_slot(unsigned slot);
void xpb_emulator_disable_slot(unsigned slot);

#ifdef __cplusplus
}
#endif
#endif
