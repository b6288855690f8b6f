/* Peripheral-bus interrupts: line hand-out across cores, ICU programming, the slave
 * handler table and the master service. The line table and the default-line user mask
 * are the base module's, shared by every core under xpb_spinlock_int_line. */
#include "xpbint.h"

#include <stdlib.h>

#include "torlib_cfg.h"
#include "vt3626_regs.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_board.h"
#include "zpr_sim.h"

/* Gives bus slots their interrupt lines, programs the interrupt controller (ICU) on the boards and
   passes interrupts on to handlers. Install and line calls set up the tables on first use, check
   their arguments, change the slot's record and, where hardware is concerned, write the record out
   through xpbint_init_slave_icu. The master service turns the vector it reads into an index of the
   handler table. Line ownership is shared between cores and is taken under a spin lock, while
   records and handlers belong to this program. xpbint_core_cleanup hands back what this core still
   holds. */
#define ICU_COMMAND 0x18u
#define ICU_DATA 0x1Cu
#define MASTER_VECTOR 0x1000000Cu
#define ALL_LINES_PENDING 0x3FCu
/* The user word of a line has the core id below and the slot in bits 28 to 31; this mask cuts the
   slot off. */
#define CORE_ID_MASK 0x7FFFFFFu

/* Parameter checks, by flag bit. */
#define CHECK_ADDRESS 1u
#define CHECK_ICU 2u
#define CHECK_SLAVE 4u
#define CHECK_INACTIVE 8u
#define CHECK_LINE 16u
#define CHECK_VIRTUAL 2 /* result: a virtual slot, nothing to do */

/* One record per slot, null until first_use has run. */
xpbint_slave_icu_info *xpbint_slave_icu_infos;
/* Indexed by slot * 8 + slave, so slave interrupt 2 of slot 3 is entry 26. A null entry means no
   handler. */
xpbint_handler *xpbint_slave_vector_table;
/* Slots whose board has an ICU. request_int_line uses it to find boards that stand in the way of
   INT0. */
uint32_t xpbint_slot_icu_mask;
/* One bit per interrupt line, not per slot. */
uint32_t xpbint_slave_icus_enabled;
/* Allows INT0 to be handed out when the other lines are taken. xpbint_enable_default_line sets it. */
int xpbint_use_def_int_line;
/* Separate from xpb_avoid_exit: non-zero makes the calls here return XPBINT_STOPPED instead of
   ending the program. */
int xpbint_avoid_exit;
volatile int32_t xpbint_lost_int_counter;
volatile int32_t xpbint_illegal_int_counter;
volatile int32_t xpbint_icu_not_responding_counter;

/* Set after both tables are published, since the master service and the mask calls test it before
   they use them. */
static int initialised;

int xpbint_vcm_register(void) {
  vcm_module_descriptor_struct *e = vcm_module_register(4372, vcm_module_find(VCM_ID_TORLIB, NULL),
                                                        "XPB Bus Interrupt Module", 3, 1, 0, 15, 0, 0, 0, 0);
  if (!e) return 1;
  vcm_module_status_set(e, 1);
  return 0;
}

static int verbose(void) { return (xpb_peripheral_init & XPB_INIT_VERBOSE) != 0; }
static unsigned long offset_of(unsigned slot) { return (unsigned long)slot * 16ul; }
static uint32_t slot_base(unsigned slot) { return xpb_slot_form_base(slot); }

/* A fatal error: exit, unless the caller asked to get it back. */
static int stop(void) {
  if (!xpbint_avoid_exit) exit(1);
  return XPBINT_STOPPED;
}

static void reg_write(uint32_t address, uint32_t value) {
  sim_reg_write32(address, value);
  /* The fence keeps the writes in program order, which the ICU's command and data sequence depends
     on. */
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

static unsigned vector_of(int line) { return (unsigned)line + VT3626_INT_BUS0; }

/* ---- board types -------------------------------------------------------------------- */

int xpb_board_icu_check(unsigned slot, int32_t *register_index, int32_t *shift) {
  /* Finds out whether a slot's board has an ICU and where its line number is kept. index counts
     32-bit registers and at is the lowest bit of a three-bit field: VT6201 has 5 and 20, which is
     byte offset 20, bits 20 to 22. */
  int32_t index = -1, at = -1;
  int state = XPBINT_ICU_PRESENT;
  int type = xpb_board_type_from_slot_get(slot);
  switch (type) {
    case XPB_TYPE_VIRTUAL:
    case XPB_TYPE_EMPTY: state = XPBINT_NO_BOARD; break;
    case XPB_VT6211:
    case XPB_VT6412:
    case XPB_VT6212:
    case XPB_VT6241:
    case XPB_VT6213:
    case XPB_VT6251:
    case XPB_VT6302:
    case XPB_VT583: state = XPBINT_NO_ICU; break;
    case XPB_VT6411:
    case XPB_VT6403:
    case XPB_VT6442: index = 4, at = 0; break;
    case XPB_VT6201:
    case XPB_VT6221: index = 5, at = 20; break;
    case XPB_VT6301: index = 5, at = 26; break;
    case XPB_VT6202:
    case XPB_VT6203: index = 3, at = 8; break;
    case XPB_VT6401: index = 1, at = 8; break;
    case XPB_VT6441: index = 8, at = 13; break;
    case XPB_VT6461: index = 12, at = 0; break;
    case XPB_VT6430S:
    /* Leaves both at -1: the board has an ICU but no line field to write, so xpbint_init_slave_icu
       skips that step. */
    case XPB_VT6430: break;
    case XPB_VT6501: index = 10, at = 0; break;
    case XPB_VT6511: index = 5, at = 0; break;
    case XPB_VT6471: index = 14, at = 16; break;
    case XPB_TYPE_UNKNOWN: {
      /* A board missing from the type table is still usable if its id starts with 0xED or 0xEE; it
         is then treated like the default case. */
      uint32_t top = xpb_id_register_read(slot) >> 24;
      if (top == 0xEDu || top == 0xEEu) index = 3, at = 0;
      else state = XPBINT_UNKNOWN_ID;
      break;
    }
    /* A newly added board type lands here unless it gets a case of its own, so check that register
       3, bit 0 suits it. */
    default: index = 3, at = 0; break;
  }
  if (register_index) *register_index = state == XPBINT_ICU_PRESENT ? index : -1;
  if (shift) *shift = state == XPBINT_ICU_PRESENT ? at : -1;
  return state;
}

/* ---- first use ---------------------------------------------------------------------- */

static int first_use(void) {
  /* Board types come from the base table, so that must be built before the first call. The ICU
     states are taken once and do not follow later changes to the table. */
  if (initialised) return 0;
  xpbint_slave_icu_info *records = malloc(XPB_SLOTS * sizeof *records);
  xpbint_handler *handlers = malloc(XPBINT_HANDLERS * sizeof *handlers);
  if (!records || !handlers) {
    free(records);
    free(handlers);
    msg_error_printf(5, 15, "Memory allocation error in initialization of XPBINT module!");
    /* Ends the program whatever xpbint_avoid_exit says, as nothing here can work without the
       tables. */
    exit(1);
  }
  xpbint_slot_icu_mask = 0;
  for (unsigned s = 0; s < XPB_SLOTS; ++s) {
    xpbint_slave_icu_info *r = &records[s];
    r->state = xpb_board_icu_check(s, &r->line_register_index, &r->line_shift);
    r->active = 0;
    r->declared = 0;
    /* A set bit masks a slave interrupt, so all eight start disabled. */
    r->slave_mask = 0xFFu;
    /* Zero stands both for no line yet and for INT0. The active and declared fields tell whether
       the number means anything. */
    r->line = r->state == XPBINT_ICU_PRESENT ? 0 : -1;
    if (r->state == XPBINT_ICU_PRESENT) xpbint_slot_icu_mask |= 1u << s;
  }
  for (unsigned i = 0; i < XPBINT_HANDLERS; ++i) handlers[i] = NULL;
  xpbint_slave_icu_infos = records;
  xpbint_slave_vector_table = handlers;
  initialised = 1;
  return 0;
}

static xpbint_slave_icu_info *record(unsigned slot) { return &xpbint_slave_icu_infos[slot & 0xFu]; }

/* ---- parameter checks --------------------------------------------------------------- */

static int exact_base(uint32_t address) {
  unsigned slot = xpb_address_slot(address);
  return address == xpb_slot_form_base(slot) || address == xpb_fast_form_base(slot);
}

/* 0 passed, CHECK_VIRTUAL, or the error (reported; the caller stops). */
static int check(const char *name, uint32_t address, unsigned slave, unsigned line, unsigned flags) {
  /* The order matters. The address is tested before a slot is trusted, and virtual slots leave
     before the ICU tests, which would report them as having no board. */
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(slot);
  if (flags & CHECK_ADDRESS) {
    if (!exact_base(address)) {
      msg_error_printf(5, -703, "%s(): invalid board base address 0x%08lX specified!", name, (unsigned long)address);
      return -703;
    }
    /* With several cores the board must have been set up first, because that is when this core
       claims the slot. */
    if (xpb_is_multicore() && !(xpb_peripheral_init >> slot & 1u)) {
      msg_error_printf(5, -715, "%s(): I/O board at XPB offset 0x%02lX is not initialized!", name, off);
      return -715;
    }
  }
  if (xpb_slot_is_virtual(slot)) return CHECK_VIRTUAL;
  const xpbint_slave_icu_info *r = record(slot);
  if (flags & CHECK_ICU) {
    if (r->state == XPBINT_NO_ICU) {
      msg_error_printf(5, -712, "%s(0x%02lX): board contains no ICU!", name, off);
      return -712;
    }
    if (r->state == XPBINT_UNKNOWN_ID) {
      msg_error_printf(5, -701, "%s(0x%02lX): unknown board id detected!", name, off);
      return -701;
    }
    if (r->state == XPBINT_NO_BOARD) {
      msg_error_printf(5, -700, "%s(0x%02lX): no board detected!", name, off);
      return -700;
    }
  }
  if ((flags & CHECK_SLAVE) && slave > 7) {
    msg_error_printf(5, -704, "%s(0x%02lX): invalid slave interrupt number %d specified!", name, off, (int)slave);
    return -704;
  }
  /* The line of an active slot is programmed into the board and tied to a vector, so it may not be
     declared, allocated or freed until the slave interrupts are removed. */
  if ((flags & CHECK_INACTIVE) && r->active) {
    msg_error_printf(5, -711, "%s(0x%02lX): function call not allowed while slave interrupts enabled!", name, off);
    return -711;
  }
  if (flags & CHECK_LINE) {
    if (line > 7) {
      msg_error_printf(5, -708, "%s(0x%02lX): invalid interrupt line number %d specified!", name, off, (int)line);
      return -708;
    }
    /* INT0 cannot be reserved in either case. The flag only selects which reason is reported. */
    if (line == 0) {
      if (xpbint_use_def_int_line) {
        msg_error_printf(5, -708, "%s(0x%02lX): default interrupt line INT%d is not allowed for declaration!", name,
                         off, 0);
        return -708;
      }
      msg_error_printf(5, -709, "%s(0x%02lX): interrupt line INT%ld is already in use!", name, off, 0l);
      return -709;
    }
  }
  return 0;
}

/* ---- lines across cores ------------------------------------------------------------- */

static uint32_t user_word(unsigned slot) { return (uint32_t)xpb_get_core_id() | (uint32_t)(slot & 0xFu) << 28; }

/* Takes the lowest free line from INT1 upwards and falls back to INT0 if that is allowed. Returns
   -1 when nothing is free or the lock times out. */
static int request_int_line(unsigned slot) {
  if (xpb_spin_lock(&xpb_spinlock_int_line) != 0) {
    msg_error_printf(5, -57, "xpbint_request_int_line(): Timeout requesting multicore lock!");
    return -1;
  }
  int line = -1;
  for (int l = 1; l < XPBINT_LINES && line < 0; ++l)
    if (xpbint_used_int_lines[l] == 0) {
      /* Core 2 taking a line for slot 5 stores 0x50000002. Zero marks a free line, so the stored
         word has to be non-zero. */
      xpbint_used_int_lines[l] = user_word(slot);
      line = l;
    }
  if (line < 0 && xpbint_used_int_lines[0] == 0 && xpbint_use_def_int_line) {
    uint32_t polling = xpbint_slot_icu_mask & ~(1u << slot) & ~xpbint_def_int_line_user;
    if (polling == 0) {
      xpbint_used_int_lines[0] = user_word(slot);
      line = 0;
    } else {
      msg_warning_printf(5, 0, "XPBINT: default interrupt line INT%d can't be used,", 0);
      msg_warning_printf(5, 0, "        because one ore more boards are using it in polling mode (0x%08lX)",
                         (unsigned long)polling);
    }
  }
  xpb_spin_unlock(&xpb_spinlock_int_line);
  return line;
}

/* 0 taken, 1 in use, -1 lock time-out. */
static int request_specific_int_line(unsigned slot, unsigned line) {
  if (xpb_spin_lock(&xpb_spinlock_int_line) != 0) {
    msg_error_printf(5, -57, "xpbint_request_specific_int_line(): Timeout requesting multicore lock!");
    return -1;
  }
  int result = 1;
  /* A line this core already holds counts as in use too, so callers look at the declared field
     before they ask. */
  if (xpbint_used_int_lines[line & 7u] == 0) {
    xpbint_used_int_lines[line & 7u] = user_word(slot);
    result = 0;
  }
  xpb_spin_unlock(&xpb_spinlock_int_line);
  return result;
}

static void release_int_line(int line) {
  /* The range test lets a record's -1, meaning no ICU, pass without effect. */
  if (line >= 0 && line < XPBINT_LINES) xpbint_used_int_lines[line] = 0;
}

static void mark_def_int_line(unsigned slot, int used) {
  if (xpb_spin_lock(&xpb_spinlock_int_line) != 0) {
    msg_error_printf(5, -57, "xpbint_mark_def_int_line_used(): Timeout requesting multicore lock!");
    return;
  }
  if (used) xpbint_def_int_line_user |= 1u << slot;
  else xpbint_def_int_line_user &= ~(1u << slot);
  xpb_spin_unlock(&xpb_spinlock_int_line);
}

/* ---- ICU programming ---------------------------------------------------------------- */

/* A busy wait on the time stamps. A clock that reads the same a thousand times in a row
 * stands still (a stepped board clock nobody moves): the wait ends then too. */
void xpbint_wait(double seconds) {
  ts_timestamp_struct start, now, last;
  ts_timestamp_read(&start);
  last = start;
  for (uint32_t still = 0; still < 1024u;) {
    ts_timestamp_read(&now);
    if (ts_timestamp_interval(&start, &now) >= seconds) return;
    if (now.macro == last.macro && now.micro == last.micro) {
      ++still;
    } else {
      /* A clock that moves at all starts the count again, so a slow one is waited out in full. */
      still = 0;
      last = now;
    }
    __builtin_ia32_pause();
  }
}

static void xpbint_init_slave_icu(unsigned slot) {
  xpbint_slave_icu_info *r = record(slot);
  uint32_t base = slot_base(slot);
  uint32_t line = (uint32_t)r->line & 7u;
  if (r->line_register_index >= 0 && r->line_shift >= 0) {
    uint32_t at = base + (uint32_t)r->line_register_index * 4u;
    uint32_t v = sim_reg_read32(at);
    v = (v & ~(7u << r->line_shift)) | line << r->line_shift;
    reg_write(at, v);
    /* The pause comes before the reset, so that a flag raised while the line changes is cleared as
       well. */
    xpbint_wait(100e-6);
    board_reset_interrupt_flag_bm(ALL_LINES_PENDING);
  }
  int active = r->active != 0;
  /* The data writes that follow are told apart by their order alone, so none may be dropped or
     moved. */
  reg_write(base + ICU_COMMAND, active ? 17u : 25u);
  /* The base of the numbers this ICU reports. Slot 3 writes 24, and its slave interrupt 2 then
     arrives as 26, the index of its handler. */
  reg_write(base + ICU_DATA, slot * 8u);
  reg_write(base + ICU_DATA, active ? line : 0u);
  reg_write(base + ICU_DATA, 9u);
  reg_write(base + ICU_DATA, active ? (r->slave_mask & 0xFFu) : 255u);
  /* The same command the master service writes after it has read the status, so the ICU is left in
     the same state on both paths. */
  reg_write(base + ICU_COMMAND, 10u);
  mark_def_int_line(slot, active);
}

/* ---- install and remove --------------------------------------------------------------- */

static int internal_slave_int_init(uint32_t address, unsigned slave, xpbint_handler handler, int with_handler) {
  static const char name[] = "xpbint_internal_slave_int_init";
  /* Has to come before the check, which reads the slot's record. */
  first_use();
  int c = check(name, address, slave, 0, CHECK_ADDRESS | CHECK_ICU | CHECK_SLAVE);
  if (c == CHECK_VIRTUAL) return 0;
  if (c) return stop();
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(slot);
  xpbint_slave_icu_info *r = record(slot);
  xpbint_handler *entry = &xpbint_slave_vector_table[slot * 8u + slave];
  if (with_handler && *entry) {
    /* Installing the same handler again succeeds without touching the hardware. A different
       handler is refused until the old one is removed. */
    if (*entry == handler) return 0;
    msg_error_printf(5, -707, "%s(0x%02lX): vector of slave interrupt %d is already in use!", name, off, (int)slave);
    return stop();
  }
  int line = r->line;
  /* The first slave interrupt of a slot fetches a line and the later ones share it. A declared
     slot already has its line. */
  if (!r->active && !r->declared) {
    line = request_int_line(slot);
    if (line < 0) {
      msg_error_printf(5, -702, "%s(0x%02lX): no free interrupt line available!", name, off);
      return stop();
    }
  }
  r->line = line;
  /* Set before xpbint_init_slave_icu runs, which would otherwise program the slot as inactive. */
  r->active = 1;
  unsigned vector = vector_of(line);
  if (with_handler) {
    /* Also when the kernel set the slot up without a handler before: the line's vector
     * must lead to the master service once a handler waits behind it. */
    if (board_get_interrupt_vector(vector) != XPBINT_BOARD_HANDLER(xpbint_master_interrupt_service))
      board_set_interrupt_vector(vector, XPBINT_BOARD_HANDLER(xpbint_master_interrupt_service), 1);
    *entry = handler;
  }
  r->slave_mask &= ~(1u << slave);
  xpbint_slave_icus_enabled |= 1u << line;
  /* The vector stays off while the ICU is being rewritten, so no interrupt is taken from a
     half-programmed board. */
  board_disable_hardware_int(vector);
  xpbint_init_slave_icu(slot);
  /* Without a handler the vector is left disabled, and enabling it is up to the caller. */
  if (with_handler) board_enable_hardware_int(vector);
  if (verbose())
    msg_info_printf(5, 0, "%s(0x%02lX): installed slave interrupt %d, using line INT%d", name, off, (int)slave, line);
  return 0;
}

int xpbint_install_slave_int_vector(uint32_t address, unsigned slave, xpbint_handler handler) {
  return internal_slave_int_init(address, slave, handler, 1);
}

int xpbint_slave_int_init(uint32_t address, unsigned slave) { return internal_slave_int_init(address, slave, NULL, 0); }

static void warn_default_line(const char *name, unsigned slot, int line) {
  if (line == 0 || !xpbint_use_def_int_line || xpbint_used_int_lines[0] == 0) return;
  if (xpb_is_multicore())
    msg_warning_printf(5, 0,
                       "%s(0x%02lX): the active default interrupt line INT%d used by CORE_%d can no longer generate "
                       "interrupts!",
                       name, offset_of(slot), 0, (int)(xpbint_used_int_lines[0] & CORE_ID_MASK));
  else
    msg_warning_printf(5, 0, "%s(0x%02lX): the active default interrupt line INT%d can no longer generate interrupts!",
                       name, offset_of(slot), 0);
}

static int internal_slave_int_deinit(uint32_t address, unsigned slave, int with_handler) {
  static const char name[] = "xpbint_internal_slave_int_deinit";
  first_use();
  int c = check(name, address, slave, 0, CHECK_ADDRESS | CHECK_ICU | CHECK_SLAVE);
  if (c == CHECK_VIRTUAL) return 0;
  if (c) return stop();
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(slot);
  xpbint_slave_icu_info *r = record(slot);
  /* Removing from an idle slot is a warning with a return code and does not stop the program. */
  if (!r->active) {
    msg_warning_printf(5, -705, "%s(0x%02lX): no slave interrupt enabled!", name, off);
    return -705;
  }
  int line = r->line;
  unsigned vector = vector_of(line);
  board_disable_hardware_int(vector);
  if (with_handler) {
    xpbint_handler *entry = &xpbint_slave_vector_table[slot * 8u + slave];
    if (!*entry) {
      msg_warning_printf(5, -706, "%s(0x%02lX): specified slave interrupt %d was not installed!", name, off,
                         (int)slave);
      /* The slot's other slave interrupts keep their line. */
      board_enable_hardware_int(vector);
      return -706;
    }
    *entry = NULL;
  }
  r->slave_mask |= 1u << slave;
  /* With slaves 1 and 2 enabled the mask is 0xF9. Removing 1 gives 0xFB and the slot stays active;
     removing 2 gives 0xFF and shuts it down. */
  int all_masked = (r->slave_mask & 0xFFu) == 0xFFu;
  if (all_masked) {
    /* A declared line stays with the slot after its last handler is gone, until
       xpbint_free_int_line is called. */
    if (!r->declared) {
      warn_default_line(name, slot, line);
      release_int_line(line);
      r->line = 0;
    }
    r->active = 0;
    /* Uses the saved number, since r->line may just have been set to 0. */
    xpbint_slave_icus_enabled &= ~(1u << line);
  }
  xpbint_init_slave_icu(slot);
  if (with_handler) {
    /* After the last handler the vector goes back to the board's default handler and is not
       enabled again. */
    if (all_masked) board_set_interrupt_vector(vector, XPBINT_BOARD_HANDLER(board_default_int_handler), 1);
    else board_enable_hardware_int(vector);
  }
  if (verbose()) msg_info_printf(5, 0, "%s(0x%02lX): deinstalled slave interrupt %d", name, off, (int)slave);
  return 0;
}

int xpbint_deinstall_slave_int_vector(uint32_t address, unsigned slave) {
  return internal_slave_int_deinit(address, slave, 1);
}

int xpbint_slave_int_deinit(uint32_t address, unsigned slave) { return internal_slave_int_deinit(address, slave, 0); }

static void internal_slave_int_deinit_all(unsigned slot) {
  static const char name[] = "xpbint_internal_slave_int_deinit_all";
  xpbint_slave_icu_info *r = record(slot);
  /* The line is taken from the record, so a caller that knows it from elsewhere must store it
     there first, as xpbint_core_cleanup does. */
  int line = r->line;
  unsigned vector = vector_of(line);
  board_disable_hardware_int(vector);
  for (unsigned i = 0; i < 8; ++i) xpbint_slave_vector_table[slot * 8u + i] = NULL;
  r->slave_mask = 0xFFu;
  warn_default_line(name, slot, line);
  release_int_line(line);
  r->line = 0;
  r->active = 0;
  xpbint_slave_icus_enabled &= ~(1u << line);
  xpbint_init_slave_icu(slot);
  board_set_interrupt_vector(vector, XPBINT_BOARD_HANDLER(board_default_int_handler), 1);
  if (verbose()) msg_info_printf(5, 0, "%s(0x%02lX): deinstalled all slave interrupts.", name, offset_of(slot));
}

/* ---- static lines ------------------------------------------------------------------- */

int xpbint_declare_int_line(uint32_t address, unsigned line) {
  static const char name[] = "xpbint_declare_int_line";
  first_use();
  int c = check(name, address, 0, line, CHECK_ADDRESS | CHECK_ICU | CHECK_INACTIVE | CHECK_LINE);
  if (c == CHECK_VIRTUAL) return 0;
  if (c) return stop();
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(slot);
  xpbint_slave_icu_info *r = record(slot);
  /* Declaring the same line twice is harmless. A second, different number is an error, because the
     first is already reserved. */
  if (r->declared) {
    if (r->line == (int32_t)line) return 0;
    msg_error_printf(5, -713, "%s(0x%02lX): inconsistent INT line numbers specified! (%d vs. %d)", name, off, (int)line,
                     (int)r->line);
    return stop();
  }
  int got = request_specific_int_line(slot, line);
  if (got == 1) {
    msg_error_printf(5, -709, "%s(0x%02lX): interrupt line INT%ld is already in use!", name, off, (long)line);
    return stop();
  }
  /* A lock time-out was reported by the request itself, so no further message is printed. */
  if (got < 0) return stop();
  /* Only the reservation is recorded. The board learns its line when the first slave interrupt is
     installed. */
  r->line = (int32_t)line;
  r->declared = 1;
  if (verbose()) msg_info_printf(5, 0, "%s(0x%02lX): reserved interrupt line INT%d", name, off, (int)line);
  return 0;
}

int xpbint_allocate_int_line(uint32_t address) {
  static const char name[] = "xpbint_allocate_int_line";
  first_use();
  int c = check(name, address, 0, 0, CHECK_ADDRESS | CHECK_ICU | CHECK_INACTIVE);
  if (c == CHECK_VIRTUAL) return 0;
  if (c) return stop();
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(slot);
  xpbint_slave_icu_info *r = record(slot);
  /* A second call returns the line the slot already has. */
  if (r->declared) return r->line;
  int line = request_int_line(slot);
  /* INT0 is the last resort for handlers and not for fixed reservations, so it is given back and
     the call fails as if no line were free. */
  if (line == 0) {
    release_int_line(0);
    line = -1;
  }
  if (line < 0) {
    msg_error_printf(5, -702, "%s(0x%02lX): no free interrupt line available!", name, off);
    return stop();
  }
  r->line = line;
  r->declared = 1;
  if (verbose()) msg_info_printf(5, 0, "%s(0x%02lX): allocated interrupt line INT%d", name, off, line);
  return line;
}

int xpbint_free_int_line(uint32_t address) {
  static const char name[] = "xpbint_free_int_line";
  first_use();
  int c = check(name, address, 0, 0, CHECK_ADDRESS | CHECK_ICU | CHECK_INACTIVE);
  if (c == CHECK_VIRTUAL) return 0;
  if (c) return stop();
  unsigned slot = xpb_address_slot(address);
  unsigned long off = offset_of(slot);
  xpbint_slave_icu_info *r = record(slot);
  /* Lines fetched by an install are not freed here, as they go back when the last slave interrupt
     is removed. */
  if (!r->declared) {
    msg_warning_printf(5, -710, "%s(0x%02lX): no static XPB-bus interrupt line used!", name, off);
    return -710;
  }
  int line = r->line;
  release_int_line(line);
  r->declared = 0;
  r->line = 0;
  if (verbose()) msg_info_printf(5, 0, "%s(0x%02lX): freed interrupt line INT%d", name, off, line);
  return 0;
}

/* From now on request_int_line may hand out INT0 once the other lines are taken. Nothing here
   withdraws the permission. */
void xpbint_enable_default_line(void) {
  first_use();
  if (xpbint_use_def_int_line) return;
  xpbint_use_def_int_line = 1;
  if (verbose()) msg_info_printf(5, 0, "xpbint_free_default_line(): default INT line %d is now available!", 0);
}

/* ---- masks ---------------------------------------------------------------------------- */

static int usable(uint32_t address) { return initialised && !xpb_slot_is_virtual(xpb_address_slot(address)); }

static void change_slave_mask(uint32_t address, unsigned slave, int masked) {
  /* Calls before first use, on a virtual slot or with a slave number above 7 are ignored without a
     message. */
  if (!usable(address) || slave > 7) return;
  unsigned slot = xpb_address_slot(address);
  xpbint_slave_icu_info *r = record(slot);
  uint32_t bit = 1u << slave, at = slot_base(slot) + ICU_DATA;
  /* The record and the ICU register change under one lock, so that the two stay in step. */
  torlib_int_lock_t l = torlib_int_lock();
  if (masked) r->slave_mask |= bit;
  else r->slave_mask &= ~bit;
  uint32_t v = sim_reg_read32(at);
  reg_write(at, masked ? v | bit : v & ~bit);
  torlib_int_unlock(l);
}

void xpbint_enable_slave_int(uint32_t address, unsigned slave) { change_slave_mask(address, slave, 0); }
void xpbint_disable_slave_int(uint32_t address, unsigned slave) { change_slave_mask(address, slave, 1); }

/* Replaces all eight bits at once, where 1 means masked: 0xFE leaves only slave interrupt 0
   enabled. The line and the active state do not change. */
void xpbint_set_slave_int_mask(uint32_t address, uint32_t mask) {
  if (!usable(address)) return;
  unsigned slot = xpb_address_slot(address);
  record(slot)->slave_mask = mask & 0xFFu;
  reg_write(slot_base(slot) + ICU_DATA, mask & 0xFFu);
}

uint32_t xpbint_read_slave_int_mask(uint32_t address) {
  /* Reports everything as masked where there is nothing to ask. Unlike xpbint_read_slvint_mask,
     this does not set up the tables. */
  if (!usable(address)) return 255u;
  return record(xpb_address_slot(address))->slave_mask & 0xFFu;
}

uint32_t xpbint_read_slvint_mask(uint32_t address) {
  first_use();
  return record(xpb_address_slot(address))->slave_mask & 0xFFu;
}

/* Gives -1 for a slot without an ICU, and 0 both for INT0 and for no line at all. */
int xpbint_get_assigned_int_line(uint32_t address) {
  first_use();
  return record(xpb_address_slot(address))->line;
}

xpbint_handler xpbint_vector_get(unsigned index) {
  /* The mask keeps the index within 16 slots of 8 entries. */
  return initialised ? xpbint_slave_vector_table[index & 0x7Fu] : NULL;
}

/* ---- counters ------------------------------------------------------------------------- */

int32_t xpbint_read_lost_int_counter(void) { return xpbint_lost_int_counter; }

int32_t xpbint_read_and_clear_lost_int_counter(void) {
  /* Without the lock, an interrupt counted between the read and the clear would vanish. */
  torlib_int_lock_t l = torlib_int_lock();
  int32_t v = xpbint_lost_int_counter;
  xpbint_lost_int_counter = 0;
  torlib_int_unlock(l);
  return v;
}

int32_t xpbint_clear_lost_int_counter(void) {
  xpbint_lost_int_counter = 0;
  return 0;
}

/* ---- master service ------------------------------------------------------------------- */

/* Entered with the bus acknowledge lock taken by the interrupt entry; it is given back on
 * every path before any handler runs. */
void xpbint_master_interrupt_service(void) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t v = sim_reg_read32(MASTER_VECTOR);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  /* The vector holds the slave number in bits 0 to 2 and the slot in bits 3 to 6: 0x1A is slot 3,
     slave 2. */
  unsigned slot = v >> 3 & 0xFu, slave = v & 7u;
  uint32_t base = slot_base(slot);
  /* Number 7 may be a real request or the answer when none is left, so it needs a closer look
     before a handler runs. */
  if (slave == 7u) {
    if (v & 0x80u) {
      xpbint_icu_not_responding_counter++;
      xpb_int_ack_release();
      return;
    }
    /* Command 11 makes the next data read return a status, and command 10 then switches back. A
       status of zero means that no request stands behind the vector, so it is counted as lost and
       no handler runs. */
    reg_write(base + ICU_COMMAND, 11u);
    uint32_t status = sim_reg_read32(base + ICU_DATA) & 0xFFu;
    reg_write(base + ICU_COMMAND, 10u);
    if (status == 0) {
      xpbint_lost_int_counter++;
      xpb_int_ack_release();
      return;
    }
  }
  /* Written before the bus lock is released, and left out on the two early returns, where there is
     no interrupt to finish. */
  reg_write(base + ICU_COMMAND, 32u);
  xpb_int_ack_release();
  xpbint_handler handler = initialised ? xpbint_slave_vector_table[v & 0x7Fu] : NULL;
  if (handler) {
    handler();
    return;
  }
  /* Reached with a valid vector but no handler installed, or before the tables exist. */
  xpbint_illegal_int_counter++;
  msg_warning_printf(5, -714, "XPBINT : Illegal interrupt from board at XPB-offset 0x%02X, slave interrupt %d.",
                     (unsigned)(slot * 16u), (int)slave);
}

/* ---- clean-up ------------------------------------------------------------------------- */

void xpbint_core_cleanup(void) {
  if (!initialised) return;
  uint32_t me = (uint32_t)xpb_get_core_id();
  /* First pass: slots this core owns and uses. Their lines are released here, so the second pass
     finds only leftovers, such as a declared line without a handler. */
  for (unsigned slot = 0; slot < XPB_SLOTS; ++slot)
    if (xpb_slot_owner[slot] == me && record(slot)->active) internal_slave_int_deinit_all(slot);
  for (int line = 0; line < XPBINT_LINES; ++line) {
    uint32_t user = xpbint_used_int_lines[line];
    if (user == 0 || (user & CORE_ID_MASK) != me) continue;
    unsigned slot = user >> 28;
    uint32_t owner = xpb_slot_owner[slot];
    /* Another core has the slot by now, so its ICU must not be touched. Just the line entry is
       cleared. */
    if (owner != 0 && owner != me) {
      release_int_line(line);
      continue;
    }
    /* The shared table knows the line even where the record does not, and the removal below works
       from the record. */
    record(slot)->line = line;
    internal_slave_int_deinit_all(slot);
  }
}
