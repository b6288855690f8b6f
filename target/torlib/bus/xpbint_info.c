/* The bus interrupt state as the host's bus-control command prints it: vectors, enabled
 * lines, counters, lines in use, the per-slot ICU table and the installed slave handlers. */
#include <stdio.h>
#include <string.h>

#include "torlib_cfg.h"
#include "vt3626_regs.h"
#include "zpr_board.h"
#include "vtmsg.h"
#include "xpb.h"
#include "xpbint.h"
#include "xpbmc.h"
#include "zpr_base.h"
#include "zpr_board.h"
#include "zpr_sim.h"

/* Prints the interrupt state as a series of text lines and changes no setting. xpbint_info() reads
   the ICU table first if there is none yet, then prints the master side, and then builds the slave
   table through row(). That function walks the slots and lets one cell_fn per table row format the
   cell, so a new table row needs just a formatter and a call. A formatter should return five
   characters, because the heading line and the rules are laid out for that width. */
#define MODULE 5
#define ROW 160

static void info(const char *text) { msg_info_set(MODULE, 0, text); }

static void counter(const char *label, int32_t value) {
  if (value) msg_warning_printf(MODULE, 0, "%s%ld", label, (long)value);
  else msg_info_printf(MODULE, 0, "%s%ld", label, (long)value);
}

/* n must stay below ROW, since the terminator is written at line[n]; the callers pass 90 and 91. */
static void rule(char c, int n) {
  char line[ROW];
  memset(line, c, (size_t)n);
  line[n] = 0;
  info(line);
}

/* A table row: the label, then one cell per slot. */
typedef void (*cell_fn)(char *cell, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign);

/* n adds up the length each cell wanted, so the loop test also ends the row once text is full. In
   normal use a 10-character label and 16 cells of 5 give 90. */
static void row(const char *label, cell_fn fn) {
  char text[ROW], cell[16];
  size_t n = (size_t)snprintf(text, sizeof text, "%s", label);
  for (unsigned s = 0; s < XPB_SLOTS && n < sizeof text; ++s) {
    uint32_t owner = xpb_slot_owner[s];
    /* A slot counts as foreign when it has an owner and that owner is another core; a free slot
       (owner 0) is shown with this core's own data. */
    fn(cell, sizeof cell, s, &xpbint_slave_icu_infos[s], owner != 0 && owner != (uint32_t)xpb_get_core_id());
    n += (size_t)snprintf(text + n, sizeof text - n, "%s", cell);
  }
  info(text);
}

static void board_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)r;
  (void)foreign;
  char name[XPB_NAME_LENGTH + 8];
  int type = xpb_board_name_from_slot_get(slot, name);
  /* The precision cuts and the width pads to four characters. For a known type the first two
     characters are dropped, so a name such as "VT6411" appears as "6411". */
  snprintf(c, size, "|%-4.4s", type >= 1 ? name + 2 : name);
}
static void core_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)r;
  (void)foreign;
  uint32_t owner = xpb_slot_owner[slot];
  if (owner) snprintf(c, size, "| % 2d ", (int)owner);
  else snprintf(c, size, "|    ");
}
static void icu_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  (void)foreign;
  static const char *const states[] = {"| no ", "| yes", "|  ? ", "|  - "};
  /* The range test guards the array index; a state outside 0 to 3 prints the same question mark as
     state 2. */
  snprintf(c, size, "%s", r->state >= 0 && r->state <= 3 ? states[r->state] : "|  ? ");
}
static void yes_no(char *c, size_t size, int foreign, int yes) {
  snprintf(c, size, "%s", foreign ? "| ?? " : yes ? "| yes" : "| no ");
}
static void enabled_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  yes_no(c, size, foreign, r->active);
}
static void custom_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  yes_no(c, size, foreign, r->declared);
}
/* A negative value stands for "not applicable" and prints a dash, but the foreign test comes first
   and hides even that. */
static void number(char *c, size_t size, int foreign, int32_t v) {
  if (foreign) snprintf(c, size, "| ?? ");
  else if (v < 0) snprintf(c, size, "|  - ");
  else snprintf(c, size, "| %2ld ", (long)v);
}
static void line_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  /* The stored line is shown just for an ICU that is present; for other states -1 is passed to get
     the dash. */
  number(c, size, foreign, r->state == XPBINT_ICU_PRESENT ? r->line : -1);
}
static void offset_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  number(c, size, foreign, r->line_register_index);
}
static void shift_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  number(c, size, foreign, r->line_shift);
}
static void mask_cell(char *c, size_t size, unsigned slot, const xpbint_slave_icu_info *r, int foreign) {
  (void)slot;
  if (foreign) snprintf(c, size, "| ?? ");
  else snprintf(c, size, "|0x%02X", (unsigned)(r->slave_mask & 0xFFu));
}

void xpbint_info(void) {
  /* row() takes the address of table entries without testing the pointer, so this has to run
     before the table is printed. */
  if (!xpbint_slave_icu_infos) xpbint_read_slvint_mask(xpb_slot_form_base(0)); /* the first use */
  char text[ROW];
  rule('-', 91);
  info("XPBINT information");
  rule('-', 91);
  for (int n = 0; n < XPBINT_LINES; ++n) {
    board_int_handler h = board_get_interrupt_vector((unsigned)n + VT3626_INT_BUS0);
    /* The library's own service routine is told apart by address; another handler is printed as a
       raw address, and a null or default one prints nothing. */
    if (h == XPBINT_BOARD_HANDLER(xpbint_master_interrupt_service))
      msg_info_printf(MODULE, 0, "Master XPB INT%d vector:      installed, xpbint_master_interrupt_service()", n);
    else if (h && h != XPBINT_BOARD_HANDLER(board_default_int_handler))
      msg_info_printf(MODULE, 0, "Master XPB INT%d vector:      installed, RTKernel: 0x%08lX", n,
                      (unsigned long)(uintptr_t)h);
  }
  uint32_t mask = sim_reg_read32(VT3626_INT_MASK);
  size_t len = (size_t)snprintf(text, sizeof text, "Enabled XPB master INTs:     ");
  /* A clear mask bit means enabled, and line n sits at bit n + 2: with bits 2 and 3 clear, XPBINT0
     and XPBINT1 are listed. */
  for (int n = 0; n < XPBINT_LINES; ++n)
    if (!(mask >> (n + 2) & 1u)) len += (size_t)snprintf(text + len, sizeof text - len, "XPBINT%d, ", n);
  info(text);
  counter("Incomplete interrupts:       ", xpbint_lost_int_counter);
  counter("Illegal interrupts:          ", xpbint_illegal_int_counter);
  counter("ICUs not responding:         ", xpbint_icu_not_responding_counter);
  msg_info_printf(MODULE, 0, "Enabled slave ICUs mask:     0x%02X", (unsigned)xpbint_slave_icus_enabled);
  msg_info_printf(MODULE, 0, "Default INT line:            INT%d, %s", 0,
                  xpbint_use_def_int_line ? "available" : "reserved");
  msg_info_printf(MODULE, 0, "Default INT line user mask:  0x%02X",
                  (unsigned)(xpbint_slot_icu_mask & ~xpbint_def_int_line_user));
  if (xpb_is_multicore()) {
    info("INT lines in use:");
    for (int n = 0; n < XPBINT_LINES; ++n) {
      /* The word packs the owner in its low bits and the bus offset in its top byte: 0x30000002
         prints as CORE_2, offset 0x30. Zero means the line is unused. */
      uint32_t u = xpbint_used_int_lines[n];
      if (u)
        msg_info_printf(MODULE, 0, "                             INT%d (CORE_%d, XPB offset = 0x%02lX)", n,
                        (int)(u & 0x7FFFFFFu), (unsigned long)(u >> 24));
    }
  } else {
    len = (size_t)snprintf(text, sizeof text, "INT lines in use:            ");
    for (int n = xpbint_use_def_int_line ? 0 : 1; n < XPBINT_LINES; ++n)
      if (xpbint_used_int_lines[n]) len += (size_t)snprintf(text + len, sizeof text - len, "INT%d ", n);
    info(text);
  }
  info("Slave ICU state:");
  info("  XPB offs|0x00|0x10|0x20|0x30|0x40|0x50|0x60|0x70|0x80|0x90|0xA0|0xB0|0xC0|0xD0|0xE0|0xF0");
  row("  Board   ", board_cell);
  if (xpb_is_multicore()) row("  Core    ", core_cell);
  row("  ICU     ", icu_cell);
  rule('=', 90);
  row("  enabled ", enabled_cell);
  row("  custom  ", custom_cell);
  row("  INT line", line_cell);
  row("  offset  ", offset_cell);
  row("  shift   ", shift_cell);
  row("  INT mask", mask_cell);
  msg_info_set(0, 0, "Slave INT vectors:");
  int any = 0;
  for (unsigned i = 0; i < XPBINT_HANDLERS; ++i) {
    xpbint_handler h = xpbint_slave_vector_table[i];
    if (!h) continue;
    any = 1;
    /* The table holds eight vectors per offset step: index 19 prints as offs 0x02, slave INT 3. */
    msg_info_printf(0, 0, "  [%03ld] : offs = 0x%02lX, slave INT = %ld, addr = 0x%08lX", (long)i,
                    (unsigned long)(i / 8u), (long)(i % 8u), (unsigned long)(uintptr_t)h);
    xpbint_wait(0.01);
  }
  if (!any) msg_info_set(0, 0, "  no vectors installed.");
}
