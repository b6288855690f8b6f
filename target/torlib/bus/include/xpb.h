/* Peripheral bus: slot addressing, board identification by the id register and the base
 * table that gives every board type and board number its base address. The table is
 * built once at board initialisation from the bus scan's slot list (registry entry 4097);
 * drivers read it afterwards and set their slot bits in xpb_peripheral_init. */
#ifndef ZPR_XPB_H
#define ZPR_XPB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define XPB_SLOTS 16
#define XPB_BOARD_TYPES 42 /* base-table rows: 0 unknown, 1..41 known */
#define XPB_BOARD_NUMBERS 16
#define XPB_NAME_LENGTH 8              /* name rows; callers supply at least this */
#define XPB_SLOT_FORM_BASE 0x11000000u /* + slot x 0x40: 64-byte register window */
#define XPB_FAST_FORM_BASE 0x08000000u /* | slot << 23: 8 MiB window */
#define XPB_ID_REGISTER 0x3Cu          /* offset in the register window; all ones: empty */
#define XPB_NOT_FOUND 0xFFFFFFFFu      /* get_peripheral_addr: no such board */

#define XPB_VCM_ID 4405         /* "XPB Bus Access Module" */
#define XPB_SCANNER_VCM_ID 4097 /* the bus scan; its data block is the slot list */

/* Board type index. */
enum {
  XPB_TYPE_VIRTUAL = -3,         /* slot served by the register emulator */
  XPB_TYPE_INVALID_ADDRESS = -2, /* only from xpb_board_type_get */
  XPB_TYPE_EMPTY = -1,
  XPB_TYPE_UNKNOWN = 0,
  XPB_VT6411 = 1,
  XPB_VT6201,
  XPB_VT6301,
  XPB_VT6211,
  XPB_VT6202,
  XPB_VT6401,
  XPB_VT6221,
  XPB_VT6412,
  XPB_VT6212,
  XPB_VT6241,
  XPB_VT6441,
  XPB_VT6203,
  XPB_VT6461,
  XPB_VT6430S,
  XPB_VT6430,
  XPB_VT6420,
  XPB_VT6501,
  XPB_VT6511,
  XPB_VT6213,
  XPB_VT6251,
  XPB_VT6242,
  XPB_VT6402,
  XPB_VT6302,
  XPB_VT6403,
  XPB_VT6442,
  XPB_VT6521,
  XPB_VT6450,
  XPB_VT6471,
  XPB_VT6230,
  XPB_VT6421,
  XPB_VT6472,
  XPB_VT6473,
  XPB_VT6231,
  XPB_VT6204,
  XPB_VT6222,
  XPB_VT6522,
  XPB_VT6474,
  XPB_VT6475,
  XPB_VT6523,
  XPB_VT6404,
  XPB_VT583 = 41,
  XPB_TYPE_NONE = 42 /* name row only */
};

/* xpb_peripheral_init: bits 0..15 the slot's board was initialised by its driver. */
#define XPB_INIT_VIRTUAL_BOARDS (1u << 27)
#define XPB_INIT_CUSTOM_TABLE (1u << 28)
#define XPB_INIT_VERBOSE (1u << 31)

extern const char xpb_board_name[XPB_BOARD_TYPES + 1][XPB_NAME_LENGTH];
extern const uint32_t xpb_board_ids[XPB_BOARD_TYPES];

extern uint32_t xpb_basetbl[XPB_BOARD_TYPES][XPB_BOARD_NUMBERS]; /* [type][number - 1], 0: none */
/* Per slot: type << 16 | (number - 1); the upper half is a signed 16-bit type. For the
 * VT6430 pair, the slot keeps the type the scan found there (the primary); the other
 * row of the pair lists the same base as an alias. */
extern uint32_t xpb_slot_basetbl_info[XPB_SLOTS];
extern volatile uint32_t xpb_peripheral_init;
extern int xpb_avoid_exit; /* set from outside: fatal errors set xpb_exit_val and return */
extern int xpb_exit_val;

static inline uint32_t xpb_slot_form_base(unsigned slot) { return XPB_SLOT_FORM_BASE + (slot & 0xFu) * 0x40u; }
static inline uint32_t xpb_fast_form_base(unsigned slot) { return XPB_FAST_FORM_BASE | (slot & 0xFu) << 23; }
/* The slot of a base address in either form. */
unsigned xpb_address_slot(uint32_t address);
/* Board types 27 and 29..41 are addressed in the fast form. */
int xpb_type_is_fast_form(int type);
/* The slot's id register, read now. */
uint32_t xpb_id_register_read(unsigned slot);
/* Bit of the slot in xpb_virtual_boards (register emulator). */
int xpb_slot_is_virtual(unsigned slot);

void xpb_build_basetbl(void);
void xpb_set_base_addr(int type, int *counters, unsigned slot, int number_index);
int xpb_check_board_type(int type);
int xpb_board_type_from_id_get(uint32_t id);
int xpb_board_name_from_id_get(uint32_t id, char *name);
int xpb_board_name_from_type_get(int type, char *name);
int xpb_board_type_from_slot_get(unsigned slot);
int xpb_board_name_from_slot_get(unsigned slot, char *name);
int xpb_board_type_get(uint32_t address);
uint32_t get_peripheral_addr(uint32_t id, int number);
void xpb_bus_info(void);
void xpb_basetable_info(void);

#ifdef __cplusplus
}
#endif
#endif
