/* Board checks of the I/O board drivers: address, presence and ownership, and whether the
 * board was set up already, with the same messages and stop behaviour for every board. */
#include "xpbcheck.h"

#include <stdlib.h>

#include "vtmsg.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbmc.h"
#include "zpr_sim.h"

/* Lets a board driver find out whether it may set up the board at an address, and records that it
   has done so. The address check belongs first, since the later steps derive a slot from any
   address. The presence check claims the slot for this core and compares the id, and the
   initialised check reads the bits that xpb_board_initialized sets. vtxxxx_init runs the same
   steps in one call for a given id. Virtual slots skip the claim and the id compare, and their
   state is kept per board type and number. */
#define MODULE 5

static unsigned long offset_of(uint32_t address) { return (unsigned long)xpb_address_slot(address) * 16ul; }
static int verbose(void) { return (xpb_peripheral_init & XPB_INIT_VERBOSE) != 0; }

/* Hands the code back when stopping is turned off, so a driver can return the result directly. */
int xpb_driver_stop(int code) {
  if (!xpb_avoid_exit) exit(1);
  xpb_exit_val = 1;
  return code;
}

/* The slot is taken from the address and both bases are rebuilt from it, so an address inside a
   board's window but not at its start is refused. */
int xpb_base_is_vaild(uint32_t address) {
  unsigned slot = xpb_address_slot(address);
  return address == xpb_slot_form_base(slot) || address == xpb_fast_form_base(slot);
}

int xpb_check_if_invalid_base_address(uint32_t address, const char *name) {
  if (xpb_base_is_vaild(address)) return 0;
  msg_error_printf(MODULE, XPB_INVALID_BASE, "%s(): invalid XPB-bus base address 0x%08lX!", name,
                   (unsigned long)address);
  /* An address of 0 is what the base table holds for a board that was not found, hence the extra
     hint about the connection. */
  if (address == 0)
    msg_error_set(MODULE, XPB_INVALID_BASE, " Please check if the I/O board is properly connected to the XPB-bus.");
  return XPB_INVALID_BASE;
}

/* The id register reduced the way the expected id asks for. */
int xpb_check_board_id(uint32_t address, uint32_t expected_id) {
  uint32_t reg = xpb_id_register_read(xpb_address_slot(address)), top = expected_id >> 24, got;
  if (top == 0xEDu || top == 0xEEu || top == 0xEFu) {
    got = reg & 0xFFFF0000u;
  } else if (expected_id >= 0xE0000000u) {
    got = (reg >> 28) == 0xFu && (reg >> 24 & 0xFu) != 0xFu ? 0xF0000000u : reg & 0xFF000000u;
  } else {
    got = reg & 0xF0000000u;
  }
  return got == expected_id;
}

/* A claim made by this probe for a board that is not there is given back when the caller
 * goes on (avoid-exit): the slot stays free for whoever drives the board that is. */
static int claim_and_compare(uint32_t address, uint32_t expected_id, const char *name, int *claimed_now) {
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(address);
  /* Read before the claim, because afterwards a slot this core already had looks the same as one
     it has just taken. */
  uint32_t before = xpb_read_slot_owner(slot);
  /* Zero means the slot is now this core's. Apart from the time-out code, another value is the
     number of the core that holds it. */
  int owner = xpb_occupy_slot(slot);
  if (owner == XPB_LOCK_TIMEOUT) {
    msg_error_printf(MODULE, XPB_LOCK_TIMEOUT, "%s(0x%02lX): Timeout requesting multicore lock!", name, off);
    return XPB_LOCK_TIMEOUT;
  }
  if (owner != 0) {
    msg_error_printf(MODULE, XPB_BOARD_OCCUPIED, "%s(0x%02lX): Board is already occupied by core #%d!", name, off,
                     owner);
    return XPB_BOARD_OCCUPIED;
  }
  *claimed_now = before == 0;
  return xpb_check_board_id(address, expected_id) ? 0 : XPB_BOARD_NOT_FOUND;
}

/* A slot that had an owner before the probe is left alone, so a failed check does not undo an
   earlier claim. */
static void give_back(uint32_t address, int claimed_now) {
  if (claimed_now && xpb_avoid_exit) xpb_free_slot(xpb_address_slot(address));
}

/* Returns 0 when the board is there. Errors are reported but not acted on, so the caller decides
   whether to stop. */
int xpb_check_if_board_not_exist(uint32_t address, uint32_t expected_id, const char *name) {
  if (xpb_slot_is_virtual(xpb_address_slot(address))) return 0;
  int claimed_now = 0;
  int rc = claim_and_compare(address, expected_id, name, &claimed_now);
  if (rc == XPB_BOARD_NOT_FOUND) {
    msg_error_printf(MODULE, XPB_BOARD_NOT_FOUND, "%s(0x%02lX): Board not found!", name, offset_of(address));
    give_back(address, claimed_now);
  }
  return rc;
}

/* The numbers this core's virtual boards of a type have (bit number - 1); a virtual slot
 * without a list entry of the type holds its board 1. */
static uint32_t virtual_numbers(int type) {
  /* A list word holds the slot in bits 0 to 3, the number minus one in bits 4 to 7, the type in
     bits 8 to 15 and the core from bit 16. 0x00020513 is slot 3, board 2 of type 5 on core 2, and
     sets bit 1. A zero word ends the list. */
  uint32_t me = (uint32_t)xpb_get_core_id(), numbers = 0;
  for (int i = 0; i < XPB_VIRTUAL_BOARDS_MAX && xpb_slot_virtual_board_info[i]; ++i) {
    uint32_t w = xpb_slot_virtual_board_info[i];
    if ((int)(w >> 8 & 0xFFu) == type && (w >> 16 & 0xFFu) == me) numbers |= 1u << (w >> 4 & 0xFu);
  }
  return numbers ? numbers : 1u;
}

static int valid_type(int type) { return type > 0 && type < XPB_BOARD_TYPES; }

/* Every virtual board of the type counts: the check answers "done" once all of them are. */
int xpb_check_if_already_initialized(uint32_t address, int type) {
  unsigned slot = xpb_address_slot(address);
  if (xpb_slot_is_virtual(slot)) {
    /* A type that cannot index the per-type table counts as done, so the driver leaves the virtual
       slot alone. */
    if (!valid_type(type)) return XPB_ALREADY_INITIALIZED;
    uint32_t numbers = virtual_numbers(type);
    /* With boards 1 and 2 present (mask 3) and only board 1 done (mask 1) the answer is still 0. */
    return (xpb_virtual_board_init[type] & numbers) == numbers ? XPB_ALREADY_INITIALIZED : 0;
  }
  return xpb_peripheral_init >> slot & 1u ? XPB_ALREADY_INITIALIZED : 0;
}

static void report(uint32_t address, const char *name, int virtual_slot) {
  unsigned long off = offset_of(address);
  /* With several cores the line is printed in any case, as it names the owner. On a single core it
     needs the verbose flag. */
  if (xpb_is_multicore())
    msg_info_printf(MODULE, 0,
                    virtual_slot ? "%s(0x%02lX): Board initialized as virtual and assigned to core %d."
                                 : "%s(0x%02lX): Board initialized and assigned to core %d.",
                    name, off, xpb_get_core_id());
  else if (verbose())
    msg_info_printf(MODULE, 0,
                    virtual_slot ? "%s(0x%02lX): Board initialized as virtual." : "%s(0x%02lX): Board initialized.",
                    name, off);
}

void xpb_board_initialized(uint32_t address, int type, const char *name) {
  unsigned slot = xpb_address_slot(address);
  int virtual_slot = xpb_slot_is_virtual(slot);
  /* Set for virtual slots too: the interrupt module tests this bit before it looks at whether a
     slot is virtual. */
  xpb_peripheral_init |= 1u << slot;
  if (virtual_slot && valid_type(type)) {
    uint32_t open = virtual_numbers(type) & ~(uint32_t)xpb_virtual_board_init[type];
    /* Picks the lowest board still open: from numbers 6 with 2 done, open is 4 and bit 2 is set.
       One call marks one board, so two virtual boards need two calls. */
    if (open) xpb_virtual_board_init[type] |= (uint16_t)(open & -open);
  }
  report(address, name, virtual_slot);
}

void vtxxxx_init(uint32_t address, uint32_t expected_id) {
  static const char name[] = "vtxxxx_init";
  if (xpb_check_if_invalid_base_address(address, name)) {
    xpb_driver_stop(XPB_INVALID_BASE);
    return;
  }
  unsigned slot = xpb_address_slot(address);
  if (xpb_slot_is_virtual(slot)) return;
  int claimed_now = 0;
  int rc = claim_and_compare(address, expected_id, name, &claimed_now);
  if (rc == XPB_BOARD_NOT_FOUND) {
    msg_error_printf(MODULE, XPB_BOARD_NOT_FOUND, "vtxxxx_init(0x%02lX): Board not found with ID 0x%08lX",
                     offset_of(address), (unsigned long)expected_id);
    give_back(address, claimed_now);
  }
  if (rc) {
    xpb_driver_stop(rc);
    return;
  }
  /* Tested after the claim, so a repeated call still proves ownership and the id but neither
     writes the register nor reports again. */
  if (xpb_peripheral_init >> slot & 1u) return;
  uint32_t second = expected_id >> 24 & 0xFu;
  if (second == 0xDu || second == 0xEu) sim_reg_write32(xpb_slot_form_base(slot) + XPB_ID_REGISTER, 0);
  xpb_peripheral_init |= 1u << slot;
  report(address, name, 0);
}

/* Looks at the address alone. It does not read the id register, so a non-zero address of an empty
   slot also passes. */
int xpb_board_exists(uint32_t address) { return address != 0 && !xpb_slot_is_virtual(xpb_address_slot(address)); }
