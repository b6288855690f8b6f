/* Custom bus configuration, register emulation and virtual boards. The owner word of the
 * emulated slot (xpb_virtual_owner) is shared by all cores and changed under the
 * slot-owner lock, as is the emulator's control word. */
#include "vtxpb_virtual.h"

#include "vtmsg.h"
#include "vtvcm.h"
#include "xpb.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_sim.h"

#define MODULE 5

/* Word 0 holds the marker, word 1 the number of entries, the words from 2 on one packed entry
   each, and the last word the end mark, which the functions here leave in place. */
uint32_t xpb_slot_custom_board_info[XPB_CUSTOM_WORDS] = {XPB_CUSTOM_AS_BUILT, [XPB_CUSTOM_WORDS - 1] = XPB_CUSTOM_END};
uint32_t xpb_virtual_boards;
uint16_t xpb_virtual_board_init[42];
uint32_t xpb_slot_virtual_board_info[XPB_VIRTUAL_BOARDS_MAX];

static int verbose(void) { return (xpb_peripheral_init & XPB_INIT_VERBOSE) != 0; }
static const char *name_of(int type) {
  /* Any type outside the name table gets the name of the "none" type, so messages can pass an
     unchecked type without indexing past the table. */
  return type >= 0 && type < XPB_BOARD_TYPES ? xpb_board_name[type] : xpb_board_name[XPB_TYPE_NONE];
}

/* ---- the configuration block ---------------------------------------------------------- */

int xpb_check_custom_entries(void) {
  /* Returns 0 only when the marker is present and the count is not zero. Too large a count is cut
     down in the block itself, so whoever reads word 1 afterwards sees the limited value. */
  uint32_t *info = xpb_slot_custom_board_info;
  if (info[0] != XPB_CUSTOM_MARKER) return -1;
  msg_info_set(MODULE, 0, "  Detected custom XPB-bus board configuration in obj-file.");
  if (info[1] == 0) {
    msg_warning_set(MODULE, 0, "    No custom XPB-board entries found! Custom configuration ignored.");
    return -1;
  }
  if (info[1] > XPB_CUSTOM_ENTRIES_MAX) {
    msg_warning_printf(MODULE, 0, "    Number of %ld custom board entries limited to the maximum of %d boards!",
                       (long)info[1], XPB_CUSTOM_ENTRIES_MAX);
    info[1] = XPB_CUSTOM_ENTRIES_MAX;
  }
  return 0;
}

/* The index counts words of the block, not entries: 2 is the first entry and the result is the
   entry's ordinal, here 1. Index 0 or 1 empties the block instead, returning -1 or 0, and any
   other index outside the entry range returns -1 with nothing changed. */
int xpb_write_custom_entry(int index, int type, int number_minus_1, int slot, int mode) {
  uint32_t *info = xpb_slot_custom_board_info;
  if (index == 0 || index == 1) {
    info[0] = XPB_CUSTOM_AS_BUILT;
    for (int i = 1; i < XPB_CUSTOM_WORDS - 1; ++i) info[i] = 0;
    return index - 1;
  }
  if (index < 2 || index > XPB_CUSTOM_ENTRIES_MAX + 1) return -1;
  /* Type goes to bits 8-15, number to 4-7, slot to 0-3 and mode to 30-31. Type 5, number_minus_1
     1, slot 3 and mode 2 give 0x80000513. */
  uint32_t low = ((uint32_t)type << 8 | (((uint32_t)number_minus_1 << 4) & 0xFFu) | ((uint32_t)slot & 0xFu)) & 0xFFFFu;
  info[index] = (uint32_t)mode << 30 | low;
  /* Without the marker the old count means nothing, so counting starts afresh. */
  if (info[0] != XPB_CUSTOM_MARKER) info[1] = 0;
  info[0] = XPB_CUSTOM_MARKER;
  /* The count only grows, so rewriting an earlier entry keeps the later ones. Writing index 4 into
     an emptied block makes the count 3, and the two skipped words stay zero, which reads back as
     type 0 and is passed over by the table build. */
  if ((uint32_t)index - 1u > info[1]) info[1] = (uint32_t)index - 1u;
  return index - 1;
}

/* Entries count from 0 here, so entry 0 is word 2 of the block. An entry out of range reads as a
   zero word, that is type 0. An unknown type is also turned into 0, but an invalid mode is only
   warned about and handed back, so the caller must test both type and mode. */
void xpb_read_custom_entry(int entry, int *type, int *number_minus_1, int *slot, int *mode) {
  uint32_t w = entry >= 0 && entry < XPB_CUSTOM_ENTRIES_MAX ? xpb_slot_custom_board_info[entry + 2] : 0;
  int t = (int)(w >> 8 & 0xFFu), m = (int)(w >> 30);
  *number_minus_1 = (int)(w >> 4 & 0xFu);
  *slot = (int)(w & 0xFu);
  *mode = m;
  if (t > XPB_VT583) {
    if (m == XPB_MODE_REAL)
      msg_warning_printf(
          MODULE, 0,
          "    Specified XPB-board [%d] contains the unknown board type %d for the XPB-offset 0x%02X! --> "
          "ignored",
          entry, t, (unsigned)*slot * 16u);
    else
      msg_warning_printf(
          MODULE, 0, "    Specified XPB-board [%d] contains the unknown board type %d for a virtual board! --> ignored",
          entry, t);
    t = 0;
  }
  if (m == XPB_MODE_INVALID)
    msg_warning_printf(MODULE, 0, "    Specified XPB-board [%d] contains unexpected board mode '3'! --> ignored",
                       entry);
  *type = t;
}

/* ---- the custom base table ------------------------------------------------------------ */

static void place_virtual(int type, int number, unsigned slot, int *counters) {
  /* All virtual boards of a build share the one emulated slot and are told apart by type and
     number, so the slot mask gets the same bit each time. */
  xpb_peripheral_init |= XPB_INIT_VIRTUAL_BOARDS;
  xpb_set_base_addr(type, counters, slot, number);
  xpb_virtual_boards |= 1u << slot;
  /* A zero word marks a free place; a used one cannot be zero because the type is at least 1. Core
     1, type 5, number 1 and slot 3 are stored as 0x00010513. When the list is full the board keeps
     its base address but is not listed. */
  for (int i = 0; i < XPB_VIRTUAL_BOARDS_MAX; ++i)
    if (xpb_slot_virtual_board_info[i] == 0) {
      xpb_slot_virtual_board_info[i] =
          (uint32_t)xpb_get_core_id() << 16 | (uint32_t)type << 8 | (uint32_t)number << 4 | slot;
      break;
    }
  if (verbose())
    msg_info_printf(MODULE, 0, "    At XPB offset 0x%02X: %s_%d_BASE = 0x%08lX   <virtual>", slot * 16u, name_of(type),
                    number + 1, (unsigned long)xpb_basetbl[type][number]);
}

/* Places the configured entries first and then gives the remaining detected boards the numbers
   left over. The detected type of a slot is at list[2 * slot]. The base table is not cleared here,
   so addresses already in it count as taken. */
void xpb_build_custom_basetbl(const volatile int32_t *list) {
  for (int i = 0; i < XPB_VIRTUAL_BOARDS_MAX; ++i) xpb_slot_virtual_board_info[i] = 0;
  xpb_virtual_boards = 0;
  xpb_peripheral_init |= XPB_INIT_CUSTOM_TABLE;
  int counters[XPB_BOARD_TYPES] = {0};
  uint32_t placed = 0;
  int emulation = 0; /* 0 not tried, 1 set up, -1 not available */
  unsigned emulated_slot = 0;
  int count = (int)xpb_slot_custom_board_info[1];
  if (count > XPB_CUSTOM_ENTRIES_MAX) count = XPB_CUSTOM_ENTRIES_MAX;
  for (int e = 0; e < count; ++e) {
    int type, number, s, mode;
    xpb_read_custom_entry(e, &type, &number, &s, &mode);
    unsigned slot = (unsigned)s;
    if (type == 0 || mode == XPB_MODE_INVALID) continue;
    /* A nonzero address means this type and number are already placed, so of two entries naming
       the same board the first one wins. */
    uint32_t existing = xpb_basetbl[type][number];
    if (existing) {
      msg_warning_printf(MODULE, 0,
                         "    Specified [%d] address %s_%d_BASE at XPB-offset 0x%02lX is already used by a %s board at "
                         "offset 0x%02lX. --> ignored",
                         e, name_of(type), number + 1, (unsigned long)slot * 16ul, name_of(type),
                         (unsigned long)xpb_address_slot(existing) * 16ul);
      continue;
    }
    /* A real board must be detected in the named slot with the same type. On a mismatch a
       real-only entry is dropped, while a real-or-virtual entry falls through to the emulation
       below. */
    if (mode == XPB_MODE_REAL || mode == XPB_MODE_REAL_OR_VIRTUAL) {
      int found = list[2 * slot];
      if (found == type) {
        xpb_set_base_addr(type, counters, slot, number);
        placed |= 1u << slot;
        if (verbose())
          msg_info_printf(MODULE, 0, "    At XPB offset 0x%02X: %s_%d_BASE = 0x%08lX ", slot * 16u, name_of(type),
                          number + 1, (unsigned long)xpb_basetbl[type][number]);
        continue;
      }
      if (mode == XPB_MODE_REAL) {
        msg_warning_printf(MODULE, 0,
                           "    Specified XPB-board [%d] type %s is not matching the type of the detected %s board at "
                           "offset 0x%02X! --> ignored",
                           e, name_of(type), name_of(found < 0 ? XPB_TYPE_NONE : found), slot * 16u);
        continue;
      }
    }
    /* The emulator is set up at the first entry that needs it and at most once per build. A
       configuration met entirely by real boards leaves it untouched, and after a failure each
       later virtual entry is only warned about. */
    if (emulation == 0) emulation = xpb_emulator_virtual_boards_init(list, &emulated_slot) == 0 ? 1 : -1;
    if (emulation > 0) {
      place_virtual(type, number, emulated_slot, counters);
    } else {
      msg_warning_printf(MODULE, 0,
                         "    The %s board could not be initialized as virtual %s_%d_BASE, because XPB-register "
                         "emulation is not available! --> ignored",
                         name_of(type), name_of(type), number + 1);
    }
  }
  for (unsigned slot = 0; slot < XPB_SLOTS; ++slot) {
    int type = xpb_check_board_type(list[2 * slot]);
    int in_emulated = emulation > 0 && slot == emulated_slot;
    /* A VT583 in the emulated slot still gets a base address, because the slot search may pick its
       slot when none is empty. Any other type reported for the emulated slot is skipped. */
    if (type >= 1 && (!(placed >> slot & 1u) || (type == XPB_VT583 && in_emulated))) {
      if (in_emulated && type != XPB_VT583) continue;
      /* Takes the lowest number the entries left free: if they used only index 0 of this type, the
         board gets index 1 and is printed as number 2. With no number left the board is passed
         over without a message. */
      int n = 0;
      while (n < XPB_BOARD_NUMBERS && xpb_basetbl[type][n]) ++n;
      if (n >= XPB_BOARD_NUMBERS) continue;
      xpb_set_base_addr(type, counters, slot, n);
      if (verbose())
        msg_info_printf(MODULE, 0, "    At XPB offset 0x%02X: %s_%d_BASE = 0x%08lX   (not specified by customer)",
                        slot * 16u, name_of(type), n + 1, (unsigned long)xpb_basetbl[type][n]);
    } else if (!(placed >> slot & 1u) && !in_emulated) {
      xpb_slot_basetbl_info[slot] = (uint32_t)type << 16;
      if (type == XPB_TYPE_UNKNOWN)
        msg_warning_printf(MODULE, 0, "    Unknown XPB-bus board type (id = 0x%08lX) at XPB offset 0x%02X! --> ignored",
                           (unsigned long)xpb_id_register_read(slot), slot * 16u);
    }
  }
}

/* ---- the emulator --------------------------------------------------------------------- */

int xpb_emulator_is_available(void) {
  vcm_module_descriptor_struct *board = vcm_module_find(XPB_BOARD_VCM_ID, NULL);
  if (!board) return 0;
  unsigned major = board->version_major, minor = board->version_minor, sub = board->version_sub;
  /* Accepts 3.3.12 and later 3.3 versions, 3.5 and up, and major 4 and up; 3.3.11 and every 3.4
     version are refused. */
  return (major == 3 && minor == 3 && sub >= 12) || (major == 3 && minor >= 5) || major >= 4;
}

int xpb_emulator_check(void) {
  if (xpb_emulator_is_available()) return 0;
  msg_warning_set(MODULE, 0, "    Can't enable XPB-register emulation! VT3626 revision 3.3.12 and newer required.");
  return -1;
}

/* The caller must hold the slot-owner lock, since this is a read followed by a write. A bit given
   in both masks ends up set. */
void xpb_emulator_control_change_locked(uint32_t set, uint32_t clear) {
  uint32_t c = sim_reg_read32(XPB_EMULATOR_CONTROL);
  sim_reg_write32(XPB_EMULATOR_CONTROL, (c & ~clear) | set);
}

/* Other cores change the control word at their start and exit: every change keeps their
 * slot bits. */
static void control(uint32_t set, uint32_t clear) {
  /* Without the lock the control word is left alone, as a write could then undo a change another
     core made after the read. */
  if (xpb_spin_lock(&xpb_spinlock_slot_owner) != 0) return;
  xpb_emulator_control_change_locked(set, clear);
  xpb_spin_unlock(&xpb_spinlock_slot_owner);
}

void xpb_emulator_global_enable(void) { control(XPB_EMULATOR_GLOBAL, 0); }
void xpb_emulator_global_disable(void) { control(0, XPB_EMULATOR_GLOBAL); }
/* Changes the slot's own bit only; the global bit is switched separately. */
void xpb_emulator_enable_slot(unsigned slot) { control(1u << (slot & 0xFu), 0); }
void xpb_emulator_disable_slot(unsigned slot) { control(0, 1u << (slot & 0xFu)); }

static void write_words(unsigned slot, const uint32_t words[8]) {
  /* Each slot has 32 bytes of data, so word 3 of slot 2 lies at offset 0x4C. */
  for (unsigned i = 0; i < 8; ++i) sim_reg_write32(XPB_EMULATOR_DATA + (slot & 0xFu) * 32u + 4u * i, words[i]);
}

int xpb_emulator_board_init(unsigned slot, int type) {
  if (type <= 0 || type > XPB_VT583) {
    msg_warning_printf(MODULE, 0, "Board type '%s' (%d )is not supported for emulation!", name_of(type), type);
    return -1;
  }
  uint32_t words[8];
  /* All eight words carry the board's id, so a read of any of them gives the same answer. They are
     written before the slot is enabled, so that it does not start with old contents. */
  for (unsigned i = 0; i < 8; ++i) words[i] = xpb_board_ids[type];
  write_words(slot, words);
  xpb_emulator_enable_slot(slot);
  if (verbose())
    msg_info_printf(MODULE, 0, "  %s board emulation enabled for slot 0x%lX.", name_of(type), (unsigned long)slot);
  return 0;
}

/* Works as the board set-up does, but with contents chosen by the caller, who must supply all
   eight words. */
void xpb_emulator_slot_init(unsigned slot, const uint32_t words[8]) {
  write_words(slot, words);
  xpb_emulator_enable_slot(slot);
  if (verbose()) msg_info_printf(MODULE, 0, "  XPB register emulation enabled for slot 0x%lX.", (unsigned long)slot);
}

int xpb_find_free_slot(const volatile int32_t *list, unsigned *slot) {
  /* An empty slot is preferred even if a VT583 sits at a lower one; only when none is empty does
     the second loop settle for a VT583. On failure *slot is not written. */
  for (unsigned s = 0; s < XPB_SLOTS; ++s)
    if (list[2 * s] == XPB_TYPE_EMPTY) {
      *slot = s;
      return 0;
    }
  for (unsigned s = 0; s < XPB_SLOTS; ++s)
    if (list[2 * s] == XPB_VT583) {
      *slot = s;
      return 0;
    }
  msg_warning_set(MODULE, 0, "    Can't enable XPB-register emulation because no free XPB bus address is available!");
  return -1;
}

int xpb_emulator_virtual_boards_init(const volatile int32_t *list, unsigned *slot) {
  unsigned free_slot;
  if (xpb_emulator_check() != 0 || xpb_find_free_slot(list, &free_slot) != 0) return -1;
  if (xpb_spin_lock(&xpb_spinlock_slot_owner) != 0) {
    msg_error_printf(MODULE, -57, "xpb_emulator_virtual_init(): Timeout requesting multicore lock!");
    return -57;
  }
  /* The owner word holds the version in bits 24-31, the slot in bits 20-23 and a mask of user
     cores below. While any core is using the emulation its slot is kept, and the free slot just
     found is ignored, so all cores agree on one slot. */
  uint32_t owner = xpb_virtual_owner, users = owner & XPB_VIRTUAL_CORE_MASK;
  unsigned s = users ? (owner >> 20 & 0xFu) : free_slot;
  uint32_t version = owner >> 24;
  int written = 0;
  if (version == 0) {
    static const uint32_t first[8] = {0xEE000003u, 0, 0, 0xEE000003u, 0, 0, 0xEE000003u, 0};
    write_words(s, first);
    version = 1;
    written = 1;
  }
  /* Only the first user switches the slot on. It calls the locked variant directly because
     control() would request the lock already held here. */
  if (!users) xpb_emulator_control_change_locked(1u << s | XPB_EMULATOR_GLOBAL, 0);
  /* Core ids start at 1, so core 1 owns bit 0. With version 1 and slot 3, core 1 stores 0x01300001
     and core 2 joining makes it 0x01300003. Repeating the call on the same core leaves the mask
     unchanged. */
  xpb_virtual_owner = version << 24 | (uint32_t)s << 20 | 1u << (xpb_get_core_id() - 1) | users;
  xpb_spin_unlock(&xpb_spinlock_slot_owner);
  if (verbose()) {
    if (users && written)
      msg_info_printf(MODULE, 0, "  XPB-bus virtual board emulation updated to rev. %d and enabled for slot 0x%X.",
                      (int)version, s);
    else if (users)
      msg_info_printf(MODULE, 0, "  XPB-bus virtual board emulation rev. %d enabled for slot 0x%X.", (int)version, s);
    else
      msg_info_printf(MODULE, 0, "  XPB-bus virtual board emulation rev. %d initialized for slot 0x%X.", (int)version,
                      s);
  }
  *slot = s;
  return 0;
}

void xpb_read_virtual_board_emulation_user(uint32_t *core_mask, uint32_t *slot, uint32_t *version) {
  /* The word is read once, so the three results belong together although no lock is taken. A null
     pointer skips that result. */
  uint32_t owner = xpb_virtual_owner;
  if (core_mask) *core_mask = owner & XPB_VIRTUAL_CORE_MASK;
  if (slot) *slot = owner >> 20 & 0xFu;
  if (version) *version = owner >> 24;
}
