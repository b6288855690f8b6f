/* Prints of the peripheral bus: one line per slot, and the base table. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vtmsg.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"

/* Prints two reports through the message functions: the state of the slots, and the filled entries
   of the base table. Both show what the base module has stored; the slot report also reads the id
   registers and slot owners, and stops when the scanner's list is missing. The base table report
   needs no scanner list and prints whatever the table holds. The one hardware state touched is the
   emulator control word, which is put back at once. */
#define MSG_MODULE 5
#define TABLE_MODULE 0 /* table lines of information prints */

/* width must stay below 128, since the terminator goes to line[width]. */
static void rule_of(int module, char c, int width) {
  char line[128];
  memset(line, c, (size_t)width);
  line[width] = 0;
  msg_info_set(module, 0, line);
}

static void rule(char c, int width) { rule_of(MSG_MODULE, c, width); }

/* text needs room for VCM_VERSION_TEXT_MAX characters. A module that is not registered is shown as
   none. */
static void version_text(int32_t id, char *text) {
  vcm_module_descriptor_struct *e = vcm_module_find(id, NULL);
  if (e) vcm_module_version_print(text, e);
  else strcpy(text, "none");
}

/* The same conditions under which xpb_build_basetbl accepts the list: registered, with eight bytes
   for each slot, and with data behind it. */
static int scanner_present(void) {
  vcm_module_descriptor_struct *scanner = vcm_module_find(XPB_SCANNER_VCM_ID, NULL);
  return scanner && scanner->data_size >= XPB_SLOTS * 8u && vcm_memory_ptr_get(scanner);
}

/* number counts from 1 while the table counts from 0: type 5, number 2 prints VT6202_2_BASE with
   the value of xpb_basetbl[5][1]. The caller has to make sure that both are in range. */
static void base_macro(char *out, size_t len, int type, int number) {
  snprintf(out, len, "%s_%d_BASE = 0x%08lX", xpb_board_name[type], number,
           (unsigned long)xpb_basetbl[type][number - 1]);
}

/* The id register as the board itself answers it: emulation off for that one read. */
static uint32_t raw_id_register(unsigned slot) {
  /* Held from before the control word is read until it is written back, so the switched-off state
     stays within the locked stretch. */
  torlib_int_lock_t l = torlib_int_lock();
  uint32_t control = sim_reg_read32(XPB_EMULATOR_CONTROL);
  sim_reg_write32(XPB_EMULATOR_CONTROL, control & ~XPB_EMULATOR_GLOBAL);
  uint32_t id = xpb_id_register_read(slot);
  /* The saved word goes back whole, which restores the global bit to what it was and leaves the
     other control bits unchanged. */
  sim_reg_write32(XPB_EMULATOR_CONTROL, control);
  torlib_int_unlock(l);
  return id;
}

static void slot_line(unsigned slot, int multicore) {
  char id_text[16], macro[40] = "", line[192];
  int is_virtual = xpb_slot_is_virtual(slot);
  /* In a virtual slot the normal read may be answered by the emulator, so the register is read
     with emulation off to show what is really plugged in. */
  uint32_t id = is_virtual ? raw_id_register(slot) : xpb_id_register_read(slot);
  snprintf(id_text, sizeof id_text, "0x%08lX", (unsigned long)id);
  uint32_t info = xpb_slot_basetbl_info[slot];
  int type = xpb_check_board_type((int16_t)(info >> 16));
  const char *board = is_virtual ? "VIRTUAL" : xpb_board_name[type < 0 ? XPB_TYPE_NONE : type];
  /* Virtual, empty and unknown slots have no base of their own to show, so their macro column
     stays blank. */
  if (!is_virtual && type >= 1) base_macro(macro, sizeof macro, type, (int)(info & 0xFFFFu) + 1);
  int n = snprintf(line, sizeof line, " [%2d] | 0x%02lX | 0x%08lX | 0x%08lX | %10s |%8s| %27s ", slot,
                   (unsigned long)slot * 16, (unsigned long)xpb_slot_form_base(slot),
                   (unsigned long)xpb_fast_form_base(slot), id_text, board, macro);
  /* snprintf returns the length it wanted to write, so the owner column is appended only if the
     line was not cut short. */
  if (multicore && n > 0 && (size_t)n < sizeof line) {
    uint32_t owner = xpb_read_slot_owner(slot);
    if (owner) snprintf(line + n, sizeof line - (size_t)n, "| CORE_%d", (int)owner);
    else snprintf(line + n, sizeof line - (size_t)n, "|     ");
  }
  msg_info_set(TABLE_MODULE, 0, line);
  if (!is_virtual) return;
  /* One more line for each virtual board of this slot. The word 0x00010B27 is slot 7, board 3 of
     type 11, and prints VT6441_3_BASE. */
  for (int i = 0; i < XPB_VIRTUAL_BOARDS_MAX && xpb_slot_virtual_board_info[i]; ++i) {
    uint32_t v = xpb_slot_virtual_board_info[i];
    int vtype = (int)(v >> 8 & 0xFFu);
    /* The type indexes the name and base tables, so a word with a type out of range is skipped
       along with those of other slots. */
    if ((v & 0xFu) != slot || vtype < 1 || vtype > XPB_VT583) continue;
    base_macro(macro, sizeof macro, vtype, (int)(v >> 4 & 0xFu) + 1);
    snprintf(line, sizeof line, "      |      |            |            |            |%8s| %27s ",
             xpb_board_name[vtype], macro);
    msg_info_set(TABLE_MODULE, 0, line);
  }
}

void xpb_bus_info(void) {
  char torlib[VCM_VERSION_TEXT_MAX], scanner[VCM_VERSION_TEXT_MAX];
  version_text(VCM_ID_TORLIB, torlib);
  version_text(XPB_SCANNER_VCM_ID, scanner);
  int multicore = xpb_is_multicore();
  rule('-', 99);
  msg_info_set(MSG_MODULE, 0, "XPB-bus information");
  msg_info_printf(MSG_MODULE, 0, "Torlib Version:         %s", torlib);
  msg_info_printf(MSG_MODULE, 0, "XPB bus Scanner:       %s", scanner);
  if (xpb_emulator_is_available()) {
    uint32_t control = sim_reg_read32(XPB_EMULATOR_CONTROL);
    if (control & XPB_EMULATOR_GLOBAL) {
      if (multicore)
        msg_info_printf(MSG_MODULE, 0, "XPB register emulator: enabled (0x%08lX), data version = %d",
                        (unsigned long)(control & 0xFFFFu), (int)(xpb_virtual_owner >> 24));
      else
        msg_info_printf(MSG_MODULE, 0, "XPB register emulator: enabled (0x%08lX)", (unsigned long)(control & 0xFFFFu));
    }
  }
  if (xpb_peripheral_init & XPB_INIT_CUSTOM_TABLE) msg_info_set(MSG_MODULE, 0, "Custom XPB bus configuration!");
  rule('-', 99);
  /* Tested after the header, so the versions and the emulator state are still printed when the
     scanner list is missing. */
  if (!scanner_present()) {
    msg_error_set(MSG_MODULE, 200, "xpb_bus_info(): XPB-bus scanner not initialized.");
    if (!xpb_avoid_exit) exit(1);
    xpb_exit_val = 1;
    return;
  }
  /* The owner column appears with several cores only, which is why the rule is 99 wide here and 91
     below. */
  if (multicore) {
    msg_info_set(TABLE_MODULE, 0,
                 " Slot |Offset|  XPB Base  | XPB++ Base | ID Register|  Board |          Base Macro         | Owner");
    rule_of(TABLE_MODULE, '=', 99);
  } else {
    msg_info_set(TABLE_MODULE, 0,
                 " Slot |Offset|  XPB Base  | XPB++ Base | ID Register|  Board |          Base Macro         ");
    rule_of(TABLE_MODULE, '=', 91);
  }
  for (unsigned slot = 0; slot < XPB_SLOTS; ++slot) slot_line(slot, multicore);
  rule('-', 99);
}

void xpb_basetable_info(void) {
  char torlib[VCM_VERSION_TEXT_MAX], scanner[VCM_VERSION_TEXT_MAX], line[64];
  version_text(VCM_ID_TORLIB, torlib);
  version_text(XPB_SCANNER_VCM_ID, scanner);
  rule('-', 62);
  msg_info_set(MSG_MODULE, 0, "XPB-bus base table information");
  msg_info_printf(MSG_MODULE, 0, "Torlib Version  : %s", torlib);
  msg_info_printf(MSG_MODULE, 0, "XPB bus Scanner: %s", scanner);
  if (xpb_peripheral_init & XPB_INIT_CUSTOM_TABLE) msg_info_set(MSG_MODULE, 0, "Custom XPB bus configuration!");
  rule('-', 62);
  /* A VT6430 or VT6430S entered in both rows of the pair is listed twice, with the same address. */
  for (int type = 0; type < XPB_BOARD_TYPES; ++type)
    for (int n = 1; n <= XPB_BOARD_NUMBERS; ++n) {
      uint32_t base = xpb_basetbl[type][n - 1];
      if (!base) continue;
      /* A VT583 entry is not marked as virtual, even if its slot is. */
      int is_virtual = xpb_slot_is_virtual(xpb_address_slot(base)) && type != XPB_VT583;
      snprintf(line, sizeof line, "  %s_%d_BASE = 0x%08lX%s", xpb_board_name[type], n, (unsigned long)base,
               is_virtual ? "  <VIRTUAL>" : "");
      msg_info_set(TABLE_MODULE, 0, line);
    }
  rule('-', 62);
}
