/* The full state of the bus link boards as the host's bus-control command prints it. All
 * state is read before anything is printed; rows with a YES in them are warnings. */
#include <stdio.h>
#include <string.h>

#include "vt583.h"
#include "vtmem.h"
#include "vtmsg.h"
#include "xpb.h"
#include "xpbint.h"
#include "zpr_sim.h"

/* Prints a board's registers as a block of text: general lines first, then tables with one column
   per port. read_state copies the registers into a struct state, and the rows are formatted from
   that copy; only the names of boards sharing an address are asked for while printing. Rows grow
   in fixed buffers through chained snprintf calls, and line, section and flags pass them on as
   info or warning messages. */
#define MODULE 5
#define WIDTH 89 /* 18 + 8 port columns of 9, the last without its blank */

struct state {
  long board_rev[2], fpga_rev[3];
  /* link holds one byte per bus address, four to a word with the lowest address in the low byte:
     bits 0 to 2 give the port, bit 3 the mark printed as ++, and bit 4 says the entry is in use.
     scanned packs three port masks: scanned in bits 0 to 7, linked in 8 to 15, sync in 16 to 23. */
  uint32_t errors, serial, mode, link[4], scan[8], scanned, not_queried, routing, port_serial[8];
  /* connected also carries two masks: its low byte feeds the Already Master row and its top byte
     the FIFO row. */
  uint32_t lost, master, connected, multiple, qlnet;
  uint32_t port_ids[8][16];
};

static void read_state(uint32_t base, struct state *s) {
  unsigned slot = xpb_address_slot(base);
  uint32_t sb = xpb_slot_form_base(slot), fb = xpb_fast_form_base(slot);
  sim_reg_write32(sb + XPB_ID_REGISTER, 0);
  vt583_get_board_rev(base, &s->board_rev[0], &s->board_rev[1]);
  vt583_get_fpga_rev(base, &s->fpga_rev[0], &s->fpga_rev[1], &s->fpga_rev[2]);
  s->errors = sim_reg_read32(sb + 0x20) & 0xFFu;
  s->serial = sim_reg_read32(fb + 0x1000B0);
  s->mode = sim_reg_read32(fb + 0x10007C);
  for (unsigned k = 0; k < 4; ++k) s->link[k] = sim_reg_read32(fb + 0x100064 + 4 * k);
  for (unsigned p = 0; p < 8; ++p) {
    s->scan[p] = sim_reg_read32(fb + 0x100040 + 4 * p);
    s->port_serial[p] = sim_reg_read32(fb + 0x100090 + 4 * p);
    /* Each port has 16 consecutive words: port index 2 with address index 3 is word 35, read at
       offset 0x10108C. */
    for (unsigned a = 0; a < 16; ++a) s->port_ids[p][a] = sim_reg_read32(fb + 0x101000 + 4 * (16 * p + a));
  }
  s->scanned = sim_reg_read32(fb + 0x100060);
  s->not_queried = sim_reg_read32(fb + 0x10008C);
  s->routing = sim_reg_read32(fb + 0x100074);
  s->lost = sim_reg_read32(fb + 0x1000B8);
  s->master = sim_reg_read32(fb + 0x1000BC);
  s->connected = sim_reg_read32(fb + 0x1000CC);
  /* One bit per bus address; with the upper half masked off, a zero value means that no address is
     shared. */
  s->multiple = sim_reg_read32(fb + 0x1000C0) & 0xFFFFu;
  s->qlnet = sim_reg_read32(fb + 0x1000C4);
}

static void line(int warn, const char *text) {
  if (warn) msg_warning_set(MODULE, 0, text);
  else msg_info_set(MODULE, 0, text);
}

static void section(const char *label) {
  char t[WIDTH + 1];
  /* The bars fall at columns 18, 27 and so on up to 81, in line with the cells that flags writes. */
  for (int i = 0; i < WIDTH; ++i) t[i] = i >= 18 && (i - 18) % 9 == 0 ? '|' : '-';
  t[WIDTH] = 0;
  /* Copied without its terminator so that the dashes after the label survive; a label must stay
     within 18 characters to leave the first bar intact. */
  memcpy(t, label, strlen(label));
  line(0, t);
}

/* One row of YES/no cells from a port bit mask. */
static void flags(const char *label, uint32_t bits) {
  char t[128];
  /* An 18-character label and eight cells of 9 make 90 characters, so n stays below the buffer
     size and the remaining size cannot wrap. */
  size_t n = (size_t)snprintf(t, sizeof t, "%s", label);
  for (unsigned p = 0; p < 8; ++p)
    n += (size_t)snprintf(t + n, sizeof t - n, "%s", bits >> p & 1u ? "|  YES   " : "|   no   ");
  /* Bits above the eighth are ignored here, which lets callers pass a register merely shifted
     down, without masking it. */
  line((bits & 0xFFu) != 0, t);
}

void vt583_print_board_state(uint32_t base) {
  unsigned long off = (unsigned long)xpb_address_slot(base) * 16ul;
  /* Scratch space for the shared-address names only; taking it first means a failed allocation
     prints the error and no partial block. */
  char *text = torlib_malloc(500);
  if (!text) {
    msg_error_printf(MODULE, 271, "vt583_print_board_state(0x%02lX): Memory allocation error!", off);
    return;
  }
  struct state s;
  read_state(base, &s);
  char t[160];
  memset(t, '-', 87);
  t[87] = 0;
  line(0, t);
  msg_info_printf(MODULE, 0, "State of VT583 board at XPB offset 0x%02lX:", off);
  line(0, t);
  msg_info_printf(MODULE, 0, "  Board Revision:       %ld.%ld.", s.board_rev[0], s.board_rev[1]);
  msg_info_printf(MODULE, 0, "  FPGA Revision:        %ld.%ld.%ld", s.fpga_rev[0], s.fpga_rev[1], s.fpga_rev[2]);
  msg_info_printf(MODULE, 0, "  Serial Number:        %ld", (long)s.serial);
  /* Bit 15 selects slave; the jumper remark is dropped only when bits 5 and 6 are both set. */
  msg_info_printf(MODULE, 0, "  Board Mode:           %s %s", s.mode >> 15 & 1u ? "slave" : "master",
                  (s.mode & 0x60u) == 0x60u ? "" : "forced by jumper");
  msg_info_printf(MODULE, 0, "  Global Errors:        0x%08lX", (unsigned long)s.errors);
  /* Both rows come from bit 8: which bit reports the powered state is not known. */
  msg_info_printf(MODULE, 0, "  XPB VCC Line Driver : %s", s.mode >> 8 & 1u ? "enabled" : "disabled");
  msg_info_printf(MODULE, 0, "  XPB VCC Line Powered: %s", s.mode >> 8 & 1u ? "yes" : "no");
  /* Bit 17 set means no error. Bit 18 is looked at only when it is clear, to tell the internal
     from the external board. */
  if (s.mode >> 17 & 1u) msg_info_set(MODULE, 0, "  XPB IOERR Line:       no error");
  else
    msg_warning_printf(MODULE, 0, "  XPB IOERR Line:       %s!",
                       s.mode >> 18 & 1u ? "set by internal XPB bus board" : "set by external XPB bus board");
  /* The highest word goes first, so the line reads as one long number with address index 15 at the
     far left and 0 at the far right. */
  msg_info_printf(MODULE, 0, "  Link Table:           0x%08lX 0x%08lX 0x%08lX 0x%08lX", (unsigned long)s.link[3],
                  (unsigned long)s.link[2], (unsigned long)s.link[1], (unsigned long)s.link[0]);
  for (unsigned p = 0; p < 4; ++p)
    msg_info_printf(MODULE, 0, "%s(%u) 0x%04lX    (%u) 0x%04lX",
                    p ? "                        " : "  Scan Results:         ", p + 1,
                    (unsigned long)(s.scan[p] & 0xFFFFu), p + 5, (unsigned long)(s.scan[p + 4] & 0xFFFFu));
  if (!s.multiple) msg_info_set(MODULE, 0, "  Multiple XPB Addr.:   none");
  int first = 1;
  /* Bit a stands for address a times 16, so bit 3 is reported as 0x30. text is refilled for each
     address, and the heading appears on the first row only. */
  for (unsigned a = 0; a < 16; ++a) {
    if (!(s.multiple >> a & 1u)) continue;
    vt583_get_multiple_xpb_addr_boards(base, a, text, 500);
    msg_warning_printf(MODULE, 0, "%sAddress 0x%02lX used by %s",
                       first ? "  Multiple XPB Addr.:   " : "                        ", (unsigned long)a * 16ul, text);
    first = 0;
  }
  line(0, "  Port State:");
  line(0, "                  | Port 1 | Port 2 | Port 3 | Port 4 | Port 5 | Port 6 | Port 7 | Port 8");
  size_t n = (size_t)snprintf(t, sizeof t, "  Serial Number:  ");
  /* Up to six digits keep the columns aligned. Even eight 11-character numbers need only 130 of
     the 160 bytes. */
  for (unsigned p = 0; p < 8; ++p) n += (size_t)snprintf(t + n, sizeof t - n, "| %6d ", (int)s.port_serial[p]);
  line(0, t);
  section("  Link State:");
  flags("    Unqueried     ", s.not_queried);
  flags("    Sync          ", s.scanned >> 16);
  flags("    Linked        ", s.scanned >> 8);
  flags("    Scanned       ", s.scanned);
  section("  Link Errors:");
  flags("    Lost Links    ", s.lost);
  flags("    Multi Master  ", s.master);
  flags("    Already Master", s.connected);
  section("  QLNET Errors:");
  flags("    Data CRC      ", s.qlnet);
  flags("    Event CRC     ", s.qlnet >> 8);
  flags("    Decode        ", s.qlnet >> 16);
  flags("    FIFO          ", s.connected >> 24); /* the read FIFO overflow bits, as the error check */
  section("  Interrupts:");
  n = (size_t)snprintf(t, sizeof t, "    INT Line      ");
  for (unsigned p = 0; p < 8; ++p) {
    int routed = -1;
    for (int i = 0; i < 8 && routed < 0; ++i) {
      uint32_t nib = s.routing >> (4 * i) & 0xFu;
      if ((nib & 8u) && (nib & 7u) == p) routed = i;
    }
    n += routed < 0 ? (size_t)snprintf(t + n, sizeof t - n, "|   no   ")
                    : (size_t)snprintf(t + n, sizeof t - n, "|   %1d    ", routed);
  }
  line(0, t);
  section("  Scanned Boards:");
  /* The n-th board behind each port, in bus address order. */
  for (unsigned row = 0; row < 16; ++row) {
    char names[128], addrs[128];
    size_t a = (size_t)snprintf(names, sizeof names, "                  ");
    size_t b = (size_t)snprintf(addrs, sizeof addrs, "                  ");
    int any = 0;
    for (unsigned p = 0; p < 8; ++p) {
      unsigned seen = 0;
      int found = -1, fast = 0;
      for (unsigned addr = 0; addr < 16 && found < 0; ++addr) {
        uint32_t byte = s.link[addr / 4] >> (8 * (addr % 4)) & 0xFFu;
        /* seen advances only on entries in use for this port, because the tests before it
           short-circuit. If link[0] is 0x1A12, addresses 0x00 and 0x10 both belong to port index
           2: row 0 takes the first, row 1 the second, marked ++. */
        if ((byte & 0x10u) && (byte & 7u) == p && seen++ == row) found = (int)addr, fast = (byte & 8u) != 0;
      }
      if (found < 0) {
        a += (size_t)snprintf(names + a, sizeof names - a, "|        ");
        b += (size_t)snprintf(addrs + b, sizeof addrs - b, "|        ");
        continue;
      }
      any = 1;
      char name[XPB_NAME_LENGTH + 8];
      xpb_board_name_from_id_get(s.port_ids[p][found], name);
      a += (size_t)snprintf(names + a, sizeof names - a, "|%-7s ", name);
      b += (size_t)snprintf(addrs + b, sizeof addrs - b, "| 0x%02lX %s", (unsigned long)found * 16ul,
                            fast ? "++ " : "   ");
    }
    /* Each port's boards fill its column from the top without gaps, so a row that is empty for all
       ports means the later ones are empty too. */
    if (!any) break;
    line(0, names);
    line(0, addrs);
  }
  torlib_free(text);
}

void vt583_print_board_state_all(void) {
  for (unsigned n = 0; n < XPB_BOARD_NUMBERS; ++n) {
    uint32_t base = xpb_basetbl[XPB_VT583][n];
    /* A zero base marks an unused table place; it is skipped without the wait that follows a
       printed board. */
    if (!base) continue;
    vt583_print_board_state(base);
    xpbint_wait(0.5);
  }
}
