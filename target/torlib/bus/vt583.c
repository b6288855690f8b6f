/* The bus link board: initialisation, error state, port information, boards behind a
 * link board, querying the ports again, and the processor board's revision check. */
#include "vt583.h"

#include <stdio.h>
#include <stdlib.h>

#include "vtmem.h"
#include "vtmsg.h"
#include "vtstd.h"
#include "vtvcm.h"
#include "vtxpb_virtual.h"
#include "xpb.h"
#include "xpbcheck.h"
#include "zpr_sim.h"

/* These offsets are added to two different address forms: ERROR_BYTE and FPGA_REVISION go through
   slot_reg, the ones from SCANNED down to PORT_IDS are used with the fast form. */
#define MODULE 5
#define ERROR_BYTE 0x20u
#define FPGA_REVISION 0x38u
#define SCANNED 0x100060u
#define SCAN_RESULT 0x100040u
#define LINK_TABLE 0x100064u
#define NOT_QUERIED 0x10008Cu
#define LOST_LINK 0x1000B8u
#define MASTER_TOO 0x1000BCu
#define MULTIPLE 0x1000C0u
#define QLNET 0x1000C4u
#define CONNECTED 0x1000CCu /* bits 0-7 connected to a master, bits 24-31 read FIFO overflow */
#define PORT_IDS 0x101000u

static unsigned slot_of(uint32_t base) { return xpb_address_slot(base); }
/* Sixteen address units per slot, so slot 3 is reported as 0x30 in the messages. */
static unsigned long offset_of(uint32_t base) { return (unsigned long)slot_of(base) * 16ul; }
/* The base is reduced to its slot number and rebuilt, so the result does not depend on which
   address form the caller holds. */
static uint32_t slot_reg(uint32_t base, uint32_t off) {
  return sim_reg_read32(xpb_slot_form_base(slot_of(base)) + off);
}
static uint32_t fast_reg(uint32_t base, uint32_t off) {
  return sim_reg_read32(xpb_fast_form_base(slot_of(base)) + off);
}
/* The fence keeps this write ahead of the accesses that follow it in the callers. */
static void id_register(uint32_t base, uint32_t v) {
  sim_reg_write32(xpb_slot_form_base(slot_of(base)) + XPB_ID_REGISTER, v);
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
/* The table has sixteen words per port, one per address: port 2, address 5 is word 37, at PORT_IDS
   + 0x94. */
static uint32_t port_board_id(uint32_t base, unsigned port, unsigned address) {
  return fast_reg(base, PORT_IDS + 4u * (16u * port + address));
}

/* ---- revisions ---------------------------------------------------------------------------- */

long vt583_get_board_rev(uint32_t base, long *major, long *minor) {
  /* The low half of the ID register holds the major number in bits 9-15 and the minor in bits 1-8;
     0x0604 gives revision 3.2. */
  const uint32_t id = slot_reg(base, XPB_ID_REGISTER);
  *major = (long)((id & 0xFE00u) >> 9);
  *minor = (long)((id & 0x1FEu) >> 1);
  return *minor;
}

long vt583_get_fpga_rev(uint32_t base, long *a, long *b, long *c) {
  const uint32_t fpga = slot_reg(base, FPGA_REVISION);
  *a = (long)(fpga >> 16 & 0xFFu);
  *b = (long)(fpga >> 8 & 0xFFu);
  *c = (long)(fpga & 0xFFu);
  return *c;
}

/* ---- port information -------------------------------------------------------------------- */

void vt583_get_port_info(uint32_t base, uint32_t info[VT583_PORT_INFO_WORDS]) {
  /* Done before the first fast-form read, as in vt583_init and vt583_requery_all. */
  id_register(base, 0);
  uint32_t n = 0;
  /* Four words of four bytes cover the 16 addresses, so at most 16 entries follow the count in
     info[0]. In each byte, bit 4 marks a used entry and bits 0-2 give the port. */
  for (unsigned k = 0; k < 4; ++k) {
    uint32_t word = fast_reg(base, LINK_TABLE + 4u * k);
    for (unsigned j = 0; j < 4; ++j) {
      uint32_t b = word >> (8 * j) & 0xFFu;
      if (!(b & 0x10u)) continue;
      unsigned address = 4 * k + j, port = b & 7u;
      int type = xpb_board_type_from_id_get(port_board_id(base, port, address));
      /* Packs port in bits 0-2, address in bits 3-6 and board type from bit 7 up. Address 6 on
         port 3 with type 2 becomes 0x133. A negative type is stored as 0 so that its sign bits
         cannot overwrite the other fields. */
      info[1 + n++] = address << 3 | port | (uint32_t)(type < 0 ? 0 : type) << 7;
    }
  }
  /* By port; boards of one port keep their link-table order. */
  for (uint32_t i = 0; i + 1 < n; ++i)
    for (uint32_t j = 1; j + 1 + i <= n; ++j)
      if ((info[j + 1] & 7u) < (info[j] & 7u)) {
        uint32_t t = info[j];
        info[j] = info[j + 1];
        info[j + 1] = t;
      }
  /* The count is stored last; valid entries are info[1] to info[n], and readers must start at
     index 1. */
  info[0] = n;
}

/* Lists the boards that answer at one address, as in "A board at port 1, B board at port 3.". The
   buffer needs at least one byte, because the terminator is written before size is looked at. */
void vt583_get_multiple_xpb_addr_boards(uint32_t base, unsigned address, char *text, unsigned size) {
  size_t len = 0;
  text[0] = 0;
  uint32_t scanned = fast_reg(base, SCANNED);
  for (unsigned p = 0; p < 8; ++p) {
    if (!(scanned >> p & 1u) || !(fast_reg(base, SCAN_RESULT + 4u * p) >> address & 1u)) continue;
    char name[XPB_NAME_LENGTH + 8];
    xpb_board_name_from_id_get(port_board_id(base, p, address), name);
    int w = snprintf(text + len, size - len, len ? ", %s board at port %d" : "%s board at port %d", name, (int)p + 1);
    /* snprintf returns the length it needed, so a value reaching the remaining space means
       truncation. The text stays terminated but gets no closing period. */
    if (w < 0 || (size_t)w >= size - len) return;
    len += (size_t)w;
  }
  if (len + 1 < size) text[len] = '.', text[len + 1] = 0;
}

/* ---- error state --------------------------------------------------------------------------- */

static ts_timestamp_struct last_check[XPB_SLOTS];
/* Separates a slot that has never been checked from one with a stored time, so the first check of
   a slot is not skipped by the interval. */
static int checked[XPB_SLOTS];

/* Only bits 0-7 are looked at, so callers may pass a shifted register without masking it. Bits
   0x05 report ports 1 and 3. */
static void per_port(uint32_t base, uint32_t bits, const char *format) {
  for (unsigned p = 0; p < 8; ++p)
    if (bits >> p & 1u) msg_error_printf(MODULE, 0, format, offset_of(base), (int)p + 1);
}

/* Returns the error byte, or -1 when the message buffer cannot be allocated. Zero means either no
   error or that the last check of this slot is more recent than interval; an interval of 0.0
   forces the check. */
int vt583_check_error_state(uint32_t base, double interval, int stop) {
  unsigned slot = slot_of(base);
  ts_timestamp_struct now;
  ts_timestamp_read(&now);
  if (interval != 0.0 && checked[slot] && ts_timestamp_interval(&last_check[slot], &now) < interval) return 0;
  /* Stored before the register is read, so a check that finds no error also starts a new interval. */
  last_check[slot] = now;
  checked[slot] = 1;
  uint32_t e = slot_reg(base, ERROR_BYTE) & 0xFFu;
  if (!e) return 0;
  if (e & 0x01u)
    per_port(base, fast_reg(base, LOST_LINK), "vt583_check_error_state(0x%02lX): lost active link of port %d!");
  if (e & 0x02u)
    per_port(base, fast_reg(base, MASTER_TOO),
             "vt583_check_error_state(0x%02lX): the VT583 board connected to port %d is configured as master too!");
  if (e & 0x08u)
    per_port(base, fast_reg(base, CONNECTED),
             "vt583_check_error_state(0x%02lX): the VT583 board connected to port %d is already connected to a "
             "master VT583!");
  /* Here the mask is per address, not per port: bit 3 stands for address 3, printed as 0x30, and
     the ports involved are named by vt583_get_multiple_xpb_addr_boards. */
  if (e & 0x04u) {
    uint32_t multiple = fast_reg(base, MULTIPLE) & 0xFFFFu;
    for (unsigned a = 0; a < 16; ++a) {
      if (!(multiple >> a & 1u)) continue;
      char *text = torlib_malloc(500);
      if (!text) {
        msg_error_printf(MODULE, 271, "vt583_check_error_state(0x%02lX): Memory allocation error!", offset_of(base));
        return -1;
      }
      vt583_get_multiple_xpb_addr_boards(base, a, text, 500);
      msg_error_printf(MODULE, 0, "vt583_check_error_state(0x%02lX): the XPB offset address 0x%02lX is used by %s",
                       offset_of(base), (unsigned long)a * 16ul, text);
      torlib_free(text);
    }
  }
  if (e & 0xF0u) {
    /* One word carries three port masks, a byte each: 0x040201 means a data CRC error at port 1,
       an event CRC error at port 2 and a decode error at port 3. The FIFO overflow mask sits in
       the top byte of CONNECTED instead. */
    uint32_t q = fast_reg(base, QLNET);
    if (e & 0x10u) per_port(base, q, "vt583_check_error_state(0x%02lX): QLNET data CRC error detected at port %d!");
    if (e & 0x20u)
      per_port(base, q >> 8, "vt583_check_error_state(0x%02lX): QLNET event CRC error detected at port %d!");
    if (e & 0x40u)
      per_port(base, q >> 16, "vt583_check_error_state(0x%02lX): QLNET 8b/10b decode error detected at port %d!");
    if (e & 0x80u)
      per_port(base, fast_reg(base, CONNECTED) >> 24,
               "vt583_check_error_state(0x%02lX): QLNET FIFO overflow detected at port %d!");
  }
  if (stop) xpb_driver_stop((int)e);
  return (int)e;
}

/* ---- initialisation ------------------------------------------------------------------------ */

int vt583_init(uint32_t base) {
  static const char name[] = "vt583_init";
  /* Address and board identity are verified before this function writes to the board's registers. */
  if (xpb_check_if_invalid_base_address(base, name)) return xpb_driver_stop(XPB_INVALID_BASE);
  int rc = xpb_check_if_board_not_exist(base, VT583_ID, name);
  if (rc) return xpb_driver_stop(rc);
  if (xpb_check_if_already_initialized(base, XPB_VT583)) return XPB_ALREADY_INITIALIZED;
  /* An initialisation that stopped earlier (avoid-exit) left the board's entry: take it again. */
  vcm_module_descriptor_struct *e = vcm_module_find(12328, NULL);
  while (e && e->user_word != base) e = vcm_module_find(12328, e);
  /* The entry is recognised by its user_word, which holds the base address, so a repeated attempt
     does not register the same board twice. */
  if (!e)
    e = vcm_module_register(12328, vcm_module_find(12288, NULL), "VT583 XPB Link Board", 1, 1, 0, VCM_TYPE_RELEASE, 0,
                            0, base, 0);
  id_register(base, 0);
  /* Interval 0.0 bypasses the time limit. On any nonzero result the function leaves before the
     board is marked as initialised, so a later call runs the whole sequence again. */
  int errors = vt583_check_error_state(base, 0.0, 1);
  if (errors) return errors;
  if (e) vcm_module_status_set(e, 1);
  xpb_board_initialized(base, XPB_VT583, name);
  if (xpb_peripheral_init & XPB_INIT_VERBOSE) {
    long major, minor, a, b, c;
    vt583_get_board_rev(base, &major, &minor);
    vt583_get_fpga_rev(base, &a, &b, &c);
    msg_info_printf(MODULE, 0, "  board revision: %ld.%ld", major, minor);
    msg_info_printf(MODULE, 0, "  FPGA revision:  %ld.%ld.%ld", a, b, c);
  }
  return 0;
}

/* ---- boards behind link boards ------------------------------------------------------------- */

static uint32_t behind[XPB_SLOTS];
/* While set, behind[] is served as it stands; changes in the link topology show up only after
   vt583_ioboard_cache_reset. */
static int cache_built;

void vt583_ioboard_cache_reset(void) { cache_built = 0; }

/* Returns 0 for a board not known to sit behind a link board, otherwise its port information word
   with the link board's slot in bits 28-31. The first valid query fills the table for all slots. */
uint32_t vt583_ioboard_is_slave(uint32_t base) {
  if (!xpb_base_is_vaild(base) || xpb_slot_is_virtual(slot_of(base))) return 0;
  if (!cache_built) {
    for (unsigned a = 0; a < XPB_SLOTS; ++a) behind[a] = 0;
    for (unsigned n = 0; n < XPB_BOARD_NUMBERS; ++n) {
      uint32_t link = xpb_basetbl[XPB_VT583][n];
      if (!link) continue;
      uint32_t info[VT583_PORT_INFO_WORDS];
      vt583_get_port_info(link, info);
      for (uint32_t i = 1; i <= info[0]; ++i) {
        unsigned address = info[i] >> 3 & 0xFu;
        int type = (int)(info[i] >> 7 & 0xFFu);
        /* An entry counts only if the type seen at that address matches the type the link board
           reports. For 0x133 behind a link board in slot 2 the stored word is 0x20000133. */
        behind[address] = xpb_board_type_from_slot_get(address) == type ? info[i] | slot_of(link) << 28 : 0;
      }
    }
    cache_built = 1;
  }
  return behind[slot_of(base)];
}

/* Returns 1 if at least one slot was handled, otherwise 0. */
int vt583_requery_all(void) {
  int found = 0;
  for (unsigned s = 0; s < XPB_SLOTS; ++s) {
    uint32_t first = xpb_id_register_read(s) >> 16, upper = first;
    /* The upper half must read the same 20 more times; one deviation sets 0xFFFF, which ends the
       loop and rejects the slot. */
    for (int i = 0; i < 20 && upper != 0xFFFFu; ++i)
      if ((xpb_id_register_read(s) >> 16) != first) upper = 0xFFFFu;
    if (upper != 0xED10u) continue;
    uint32_t base = xpb_fast_form_base(s);
    /* The ID register is set to 0 before the fast-form write and to 1 after it; keep this order. */
    id_register(base, 0);
    sim_reg_write32(base + NOT_QUERIED, 0);
    id_register(base, 1);
    found = 1;
  }
  return found;
}

/* Warns only, and only if a link board is in the base table; nothing is returned or stopped. */
void vt583_check_vt36xx_fw_revision(void) {
  int any = 0;
  for (unsigned n = 0; n < XPB_BOARD_NUMBERS; ++n) any |= xpb_basetbl[XPB_VT583][n] != 0;
  if (!any) return;
  vcm_module_descriptor_struct *board = vcm_module_find(XPB_BOARD_VCM_ID, NULL);
  /* Without a descriptor the version counts as 0.0.0, which leads to the warning. */
  unsigned major = board ? board->version_major : 0, minor = board ? board->version_minor : 0,
           sub = board ? board->version_sub : 0;
  /* The minor number plays no part: 3.0.12 passes, 3.5.11 is warned about. */
  if (major > 3 || (major == 3 && sub >= 12)) return;
  msg_printf(MSG_CLASS_WARNING, 2, MODULE, 0,
             "Detected a VT583 XPB Multi Link Board. The VT3626-%d.%d.%d processor board doesn't support XPB "
             "interrupts of VT583 slave systems!",
             (int)major, (int)minor, (int)sub);
  msg_info_set(MODULE, 0, "To provide VT583 support entirely a VT3626 board of revision 3.x.12 and newer is required.");
}
