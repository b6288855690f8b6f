/* Custom bus configuration, the register emulator and virtual boards. A model may carry a
 * custom configuration (xpb_slot_custom_board_info, filled in its image file by a host
 * tool) that fixes which board gets which number and may ask for boards that are not
 * plugged in: those get base addresses in one slot that the processor board's register
 * emulator serves, shared by every core of the board. */
#ifndef ZPR_VTXPB_VIRTUAL_H
#define ZPR_VTXPB_VIRTUAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPB_EMULATOR_CONTROL 0x12800000u /* bit s: slot s emulated; bit 16: globally on */
#define XPB_EMULATOR_DATA 0x12C00000u    /* + slot x 32: eight words */
#define XPB_EMULATOR_GLOBAL (1u << 16)
#define XPB_VIRTUAL_BOARDS_MAX 200
#define XPB_BOARD_VCM_ID 3626 /* the processor board; its version is the revision */

/* The custom configuration block: marker, count, 200 entries, end pattern. */
#define XPB_CUSTOM_WORDS 203
#define XPB_CUSTOM_MARKER 0x626C6121u
#define XPB_CUSTOM_AS_BUILT 0x11111111u
#define XPB_CUSTOM_END 0x88888888u
#define XPB_CUSTOM_ENTRIES_MAX 200
enum { XPB_MODE_REAL = 0, XPB_MODE_VIRTUAL = 1, XPB_MODE_REAL_OR_VIRTUAL = 2, XPB_MODE_INVALID = 3 };

extern uint32_t xpb_slot_custom_board_info[XPB_CUSTOM_WORDS];
extern uint32_t xpb_virtual_boards; /* bit per emulated slot */
/* Per type: bit number - 1 for each virtual board of that type its driver set up. */
extern uint16_t xpb_virtual_board_init[42];
/* In creation order: core id << 16 | type << 8 | (number - 1) << 4 | slot; 0 ends it. */
extern uint32_t xpb_slot_virtual_board_info[XPB_VIRTUAL_BOARDS_MAX];

int xpb_check_custom_entries(void); /* 0 with a usable custom configuration, else -1 */
/* Word index 2..201: the entry, the result index - 1; 0 or 1 clears the block (result
 * index - 1); any other index is refused with -1. */
int xpb_write_custom_entry(int index, int type, int number_minus_1, int slot, int mode);
void xpb_read_custom_entry(int entry, int *type, int *number_minus_1, int *slot, int *mode);
void xpb_build_custom_basetbl(const volatile int32_t *slot_list);

int xpb_emulator_is_available(void); /* processor board 3.3.12 and newer */
int xpb_emulator_check(void);        /* 0, or -1 with a warning */
/* Control changes: read-modify-write under the slot-owner lock (skipped on its time-out);
 * the _locked form for a caller that holds the lock. */
void xpb_emulator_global_enable(void);
void xpb_emulator_global_disable(void);
void xpb_emulator_enable_slot(unsigned slot);
void xpb_emulator_disable_slot(unsigned slot);
void xpb_emulator_control_change_locked(uint32_t set, uint32_t clear);
int xpb_emulator_board_init(unsigned slot, int type);
void xpb_emulator_slot_init(unsigned slot, const uint32_t words[8]);
int xpb_find_free_slot(const volatile int32_t *slot_list, unsigned *slot);
int xpb_emulator_virtual_boards_init(const volatile int32_t *slot_list, unsigned *slot); /* 0, -1, -57 */
void xpb_read_virtual_board_emulation_user(uint32_t *core_mask, uint32_t *slot, uint32_t *version);

#ifdef __cplusplus
}
#endif
#endif
