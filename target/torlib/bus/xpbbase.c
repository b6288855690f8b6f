/* Peripheral bus base table and board identification. */
#include "xpb.h"

#include <stdlib.h>

#include "vtmsg.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "zpr_sim.h"
#include "zpr_xpb_sim.h"

/* Turns the scanner's slot list into two tables and answers questions about boards from them. One
   table leads from board type and number to a base address, the other from a slot to its type and
   number. xpb_build_basetbl fills both and must run before the slot and address queries mean
   anything, since zeroed entries read as unknown boards. Address lookup goes through the table
   first and falls back to reading the id registers slot by slot for ids that have no table row. */
_Static_assert(XPB_VT6404 == 40 && XPB_VT6430 == 15 && XPB_VT6230 == 29, "board types follow the table rows");

#define MSG_MODULE 5

/* The row index is the board type. The extra last row gives empty slots a name, because their type
   code is not a row number. */
const char xpb_board_name[XPB_BOARD_TYPES + 1][XPB_NAME_LENGTH] = {
    "unknown", "VT6411", "VT6201", "VT6301",  "VT6211", "VT6202", "VT6401", "VT6221", "VT6412", "VT6212", "VT6241",
    "VT6441",  "VT6203", "VT6461", "VT6430S", "VT6430", "VT6420", "VT6501", "VT6511", "VT6213", "VT6251", "VT6242",
    "VT6402",  "VT6302", "VT6403", "VT6442",  "VT6521", "VT6450", "VT6471", "VT6230", "VT6421", "VT6472", "VT6473",
    "VT6231",  "VT6204", "VT6222", "VT6522",  "VT6474", "VT6475", "VT6523", "VT6404", "VT583",  "none",
};

/* Same row order as the names, not sorted by id: row 27 is 0xED030000 and row 28 is 0xEC000000.
   Rows 14 and 15 share 0xF0000000, so a search from the front ends at row 14, VT6430S. */
const uint32_t xpb_board_ids[XPB_BOARD_TYPES] = {
    0x00000000u, 0x10000000u, 0x20000000u, 0x30000000u, 0x40000000u, 0x50000000u, 0x60000000u, 0x70000000u, 0x80000000u,
    0x90000000u, 0xA0000000u, 0xB0000000u, 0xC0000000u, 0xD0000000u, 0xF0000000u, 0xF0000000u, 0xE0000000u, 0xE1000000u,
    0xE2000000u, 0xE3000000u, 0xE4000000u, 0xE5000000u, 0xE6000000u, 0xE7000000u, 0xE8000000u, 0xE9000000u, 0xEA000000u,
    0xED030000u, 0xEC000000u, 0xED000000u, 0xED010000u, 0xED040000u, 0xED050000u, 0xED060000u, 0xED080000u, 0xED090000u,
    0xED0C0000u, 0xED0A0000u, 0xED0D0000u, 0xED0F0000u, 0xED0E0000u, 0xED100000u,
};

/* Indexed by type and by board number minus one. Zero means that no such board is on the bus. */
uint32_t xpb_basetbl[XPB_BOARD_TYPES][XPB_BOARD_NUMBERS];
/* Board type in the upper 16 bits, board number minus one in the lower 16. The second VT6202 (row
   5) is stored as 0x00050001. */
uint32_t xpb_slot_basetbl_info[XPB_SLOTS];
/* Bits 0 to 15 mark the slots whose board is set up. The same word carries the verbose and
   custom-table flags, so change it with bit operations and not by plain assignment. */
volatile uint32_t xpb_peripheral_init;
/* Non-zero makes a fatal bus error set xpb_exit_val to 1 and return to the caller instead of
   ending the program. */
int xpb_avoid_exit;
int xpb_exit_val;

static int verbose(void) { return (xpb_peripheral_init & XPB_INIT_VERBOSE) != 0; }

/* A fatal error: stop, unless the caller asked to get the error back. */
static void stop(void) {
  if (!xpb_avoid_exit) exit(1);
  xpb_exit_val = 1;
}

/* The slot sits in bits 6 to 9 of a slot-form address and in bits 23 to 26 otherwise: 0x11000040
   and 0x08800000 both give 1. Every input yields 0 to 15, even address 0, so validity has to be
   checked separately. */
unsigned xpb_address_slot(uint32_t address) {
  if (address >= 0x11000000u && address <= 0x11FFFFFFu) return (address >> 6) & 0xFu;
  return (address >> 23) & 0xFu;
}

/* Rows 27 and 29 to 41 are reached through the fast form. Row 28, VT6471, lies between them and
   keeps the slot form. */
int xpb_type_is_fast_form(int type) { return type == XPB_VT6450 || (type >= XPB_VT6230 && type <= XPB_VT583); }

uint32_t xpb_id_register_read(unsigned slot) { return sim_reg_read32(xpb_slot_form_base(slot) + XPB_ID_REGISTER); }

/* The range test comes first because shifting by 32 or more would be undefined. */
int xpb_slot_is_virtual(unsigned slot) { return slot < XPB_SLOTS && (xpb_virtual_boards >> slot & 1u); }

int xpb_check_board_type(int type) { return type >= XPB_TYPE_EMPTY && type <= XPB_VT583 ? type : XPB_TYPE_UNKNOWN; }

/* The leading byte decides how much of the id counts. 0x51234567 is cut to 0x50000000 and gives
   row 5, while 0xED091234 keeps its upper half, 0xED090000, and gives row 35. */
int xpb_board_type_from_id_get(uint32_t id) {
  if (id == 0xFFFFFFFFu) return XPB_TYPE_EMPTY;
  uint32_t top_byte = id >> 24, key;
  if (top_byte >= 0xEDu && top_byte <= 0xEFu) key = id & 0xFFFF0000u;
  else if (id < 0xE0000000u) key = id & 0xF0000000u;
  else if ((id >> 28) == 0xFu && (top_byte & 0xFu) != 0xFu) key = 0xF0000000u;
  else key = id & 0xFF000000u;
  /* Starts at 1 so that a key of zero matches nothing and ends as unknown. The first match wins,
     so a VT6430 is reported as VT6430S. */
  for (int t = 1; t <= XPB_VT583; ++t)
    if (xpb_board_ids[t] == key) return t;
  return XPB_TYPE_UNKNOWN;
}

/* Copies the whole fixed-size row whatever the length of the name, so the caller's buffer needs
   XPB_NAME_LENGTH characters. */
static void copy_name(char *out, const char *row) {
  for (int i = 0; i < XPB_NAME_LENGTH; ++i) out[i] = row[i];
}

static const char *name_of(int type) {
  int t = xpb_check_board_type(type);
  return t == XPB_TYPE_EMPTY ? xpb_board_name[XPB_TYPE_NONE] : xpb_board_name[t];
}

int xpb_board_name_from_id_get(uint32_t id, char *name) {
  int type = xpb_board_type_from_id_get(id);
  copy_name(name, name_of(type));
  return type;
}

int xpb_board_name_from_type_get(int type, char *name) {
  int t = xpb_check_board_type(type);
  copy_name(name, name_of(t));
  return t;
}

/* A slot number outside the bus names no board: unknown. */
int xpb_board_type_from_slot_get(unsigned slot) {
  if (slot >= XPB_SLOTS) return XPB_TYPE_UNKNOWN;
  if (xpb_slot_is_virtual(slot)) return XPB_TYPE_VIRTUAL;
  /* The signed 16-bit cast brings back a negative type code, such as that of an empty slot, from
     the upper half of the word. */
  return xpb_check_board_type((int16_t)(xpb_slot_basetbl_info[slot] >> 16));
}

int xpb_board_name_from_slot_get(unsigned slot, char *name) {
  int type = xpb_board_type_from_slot_get(slot);
  copy_name(name, type == XPB_TYPE_VIRTUAL ? "virtual" : name_of(type));
  return type;
}

int xpb_board_type_get(uint32_t address) {
  /* Sixteen slots of 0x40 bytes in the slot form, and sixteen of 8 MB in the fast form below. The
     slot-form window is narrower than the one xpb_address_slot accepts. */
  int in_slot_form = address >= 0x11000000u && address <= 0x110003FFu;
  int in_fast_form = address >= 0x08000000u && address <= 0x0FFFFFFFu;
  if (!in_slot_form && !in_fast_form) return XPB_TYPE_INVALID_ADDRESS;
  return xpb_board_type_from_slot_get(xpb_address_slot(address));
}

static int other_of_pair(int type) {
  if (type == XPB_VT6430S) return XPB_VT6430;
  return type == XPB_VT6430 ? XPB_VT6430S : 0;
}

/* A negative number_index takes the next free number of the type from counters; otherwise the
   given index is used. An index beyond the table leaves both tables as they were. */
void xpb_set_base_addr(int type, int *counters, unsigned slot, int number_index) {
  if (type < 1 || type > XPB_VT583 || slot >= XPB_SLOTS || !counters) return;
  int n = number_index < 0 ? counters[type]++ : number_index;
  if (n >= XPB_BOARD_NUMBERS) return;
  uint32_t base = xpb_type_is_fast_form(type) ? xpb_fast_form_base(slot) : xpb_slot_form_base(slot);
  xpb_basetbl[type][n] = base;
  xpb_slot_basetbl_info[slot] = (uint32_t)n | (uint32_t)type << 16;
  /* VT6430S and VT6430 have the same id, and the id lookup stops at the VT6430S row. Entering the
     base under both types lets either name find the board, with the numbering of the two rows kept
     in step. The slot entry keeps the type that was passed in. */
  int other = other_of_pair(type);
  if (other) {
    int m = number_index < 0 ? counters[other]++ : number_index;
    if (m < XPB_BOARD_NUMBERS) xpb_basetbl[other][m] = base;
  }
}

/* The scan's slot list: 16 pairs {board type, firmware record}; null when the scan left
 * none or one too short to hold every slot. */
static const volatile int32_t *scanner_list(void) {
  vcm_module_descriptor_struct *scanner = vcm_module_find(XPB_SCANNER_VCM_ID, NULL);
  if (!scanner || scanner->data_size < XPB_SLOTS * 8u) return NULL;
  return vcm_memory_ptr_get(scanner);
}

/* A second build (a restarted start-up) keeps the one entry. */
static vcm_module_descriptor_struct *module_entry(void) {
  vcm_module_descriptor_struct *entry = vcm_module_find(XPB_VCM_ID, NULL);
  if (entry) return entry;
  return vcm_module_register(XPB_VCM_ID, vcm_module_find(VCM_ID_TORLIB, NULL), "XPB Bus Access Module", 2, 1, 2,
                             VCM_TYPE_RELEASE, 0, 0, 0, 0);
}

/* Without a scanner list the function returns before clearing anything, so the tables and the
   module status keep their earlier contents. */
void xpb_build_basetbl(void) {
  vcm_module_descriptor_struct *entry = module_entry();
  const volatile int32_t *list = scanner_list();
  if (!list) {
    msg_error_set(MSG_MODULE, -61, "xpb_build_basetbl():XPB bus scanner not initialized!");
    stop();
    return;
  }
  for (int t = 0; t < XPB_BOARD_TYPES; ++t) xpb_virtual_board_init[t] = 0;
  /* The counters live across the whole slot loop, so boards of one type are numbered in slot
     order. */
  int counters[XPB_BOARD_TYPES] = {0};
  for (int t = 0; t < XPB_BOARD_TYPES; ++t)
    for (int n = 0; n < XPB_BOARD_NUMBERS; ++n) xpb_basetbl[t][n] = 0;

  if (xpb_check_custom_entries() == 0) {
    xpb_build_custom_basetbl(list);
  } else {
    for (unsigned slot = 0; slot < XPB_SLOTS; ++slot) {
      int type = xpb_check_board_type(list[2 * slot]);
      if (type >= 1) {
        xpb_set_base_addr(type, counters, slot, -1);
        if (verbose())
          msg_info_printf(MSG_MODULE, 0, "  At XPB offset 0x%02X: %s_%d_BASE = 0x%08lX", slot * 16,
                          xpb_board_name[type], (int)(xpb_slot_basetbl_info[slot] & 0xFFFFu) + 1,
                          (unsigned long)xpb_basetbl[type][xpb_slot_basetbl_info[slot] & 0xFFFFu]);
      } else {
        /* Unknown and empty slots get their type code but no base address. The warning is for
           unknown boards, as an empty slot is normal. */
        xpb_slot_basetbl_info[slot] = (uint32_t)type << 16;
        if (type == XPB_TYPE_UNKNOWN && verbose())
          msg_warning_printf(MSG_MODULE, 0,
                             "  Unknown XPB-bus board type (id = 0x%08lX) at XPB offset 0x%02X! --> ignored",
                             (unsigned long)xpb_id_register_read(slot), slot * 16);
      }
    }
  }
  /* The VT6222's and VT6231's set-up lies outside the system: their slots count as initialised. */
  xpb_peripheral_init = xpb_peripheral_init | sim_xpb_preset_slots();
  /* Set last, so the status tells others that the tables are complete. */
  vcm_module_status_set(entry, 1);
}

/* The id register reduced the way the given id asks for. */
static uint32_t reduce_like(uint32_t reg, uint32_t id) {
  /* The wanted id picks the mask, not the register: for 0xED090000 a register of 0xED091234
     becomes 0xED090000 and matches. */
  uint32_t top_byte = id >> 24;
  if (top_byte >= 0xEDu && top_byte <= 0xEFu) return reg & 0xFFFF0000u;
  if (id >= 0xE0000000u) {
    if ((reg >> 28) == 0xFu && ((reg >> 24) & 0xFu) != 0xFu) return 0xF0000000u;
    return reg & 0xFF000000u;
  }
  return reg & 0xF0000000u;
}

static void found(int number, uint32_t id, uint32_t address, int virtual_slot) {
  if (verbose())
    msg_info_printf(MSG_MODULE, 0, "Address of board nr. %d with id = 0x%08lX is 0x%08lX.%s", number, (unsigned long)id,
                    (unsigned long)address, virtual_slot ? "  <VIRTUAL>" : "");
}

/* Board numbers start at 1. Where stopping is turned off, a number out of range gives 0 and a
   missing board gives XPB_NOT_FOUND, so callers have two failure values to test. */
uint32_t get_peripheral_addr(uint32_t id, int number) {
  if (number < 1 || number > XPB_BOARD_NUMBERS) {
    msg_error_printf(MSG_MODULE, -59, "get_peripheral_addr():Board number '%d' out of range (1 .. 16)!", number);
    stop();
    return 0;
  }
  for (int row = 1; row <= XPB_VT583; ++row) {
    /* The lower half of the id is ignored here. The first row with this id decides: if it holds no
       base for the number, the lookup fails without trying the registers. */
    if (xpb_board_ids[row] != (id & 0xFFFF0000u)) continue;
    uint32_t base = xpb_basetbl[row][number - 1];
    if (base) {
      found(number, id, base, xpb_slot_is_virtual(xpb_address_slot(base)));
      return base;
    }
    if (verbose())
      msg_error_printf(MSG_MODULE, -52,
                       "get_peripheral_addr():Can't find XPB bus address for board #%d with ID 0x%08lX!", number,
                       (unsigned long)id);
    return XPB_NOT_FOUND;
  }
  uint32_t second = (id >> 24) & 0xFu;
  int seen = 0;
  for (unsigned slot = 0; slot < XPB_SLOTS; ++slot) {
    /* The count rises only for matching slots, so number 2 passes over the first match. The full
       id is compared, so one with bits below the mask matches no slot. */
    if (reduce_like(xpb_id_register_read(slot), id) != id || ++seen != number) continue;
    uint32_t base = second == 0xDu || second == 0xEu ? xpb_fast_form_base(slot) : xpb_slot_form_base(slot);
    found(number, id, base, 0);
    return base;
  }
  if (verbose())
    msg_error_printf(MSG_MODULE, -52,
                     "get_peripheral_addr():Can't find XPB bus address for board #%d with ID 0x%08lX![2]", number,
                     (unsigned long)id);
  return XPB_NOT_FOUND;
}
